; Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
; EXE_1.BIN, EXE_1K.BIN, EXE_1V.BIN and EXE_1KV.BIN: the stubs of method-1
; packed EXE programs (-DKEYED for K, -DVERIFY for V).
;
; Contract.
; The body is an EXE program: a 32-byte header (header size 2 paragraphs,
;   entry point 0:0Eh, for V 0:12h, every other word 0), then the load image:
;   the parameter area (zero-filled; the packer fills in the program's IP,
;   CS, SP and SS at 0, 2, 4 and 6, B at 8, the packed block's paragraphs at
;   0Ah, the load image's paragraphs at 0Ch, and for V the header's last-page
;   bytes and pages at 0Eh and 10h), the code, and behind the code the
;   relocation groups that the packer appends (count byte, base paragraph
;   word, count delta bytes; a count of 0 ends them) and zeros up to B bytes,
;   a multiple of 16.
; Entry, as DOS starts the packed program: CS = the load segment LS, DS =
;   ES = the PSP (LS - 10h), SS:SP as the packer set them: the paragraph
;   (D + leeway + 32) / 16 of the load image or the image's end when that
;   lies higher, and B + 128 + the work allowance (384; 512 for V). The
;   packed block lies at LS:B.
; Exit: jumps to the program's CS + LS : IP with the unpacked image at LS:0,
;   the relocations applied, SS:SP = the program's SS + LS : SP, DS = ES =
;   the PSP, AX = BX = 0, DF = 0, interrupts on. The other registers are left
;   as the stub had them.
; Memory: copies the stub part (B bytes) to SS:0 and goes on there, with SS
;   moved on by B / 16 paragraphs so that the work area lies at SS:0 and the
;   stack (at most 128 bytes) above it; moves the packed block up in pieces
;   of at most 64 KB so that its last paragraph ends at the copy; unpacks
;   from the moved block into LS:0 upwards. The work area holds the three
;   code tables and two counters (148 bytes), and in the V stubs also the
;   CRC table (512 bytes, built again after unpacking) and the 32-byte header
;   buffer of the self-check. The stream ends at least 2 bytes above the
;   leeway, as the reader of whole bit words needs (see the in-place tests).
;   Nothing beyond SS:0 + B + 128 + the work allowance is touched.
; K: the key is the 16 bits after the flag bits (none when the key flag is 0);
;   literals are XORed with its low byte and the key is rotated right once
;   after every literal run of one byte or more.
; V: before unpacking, on DOS 3 or later, reads the first 32 bytes of the
;   program's file (the path behind the environment) and checks the entry
;   point 0:12h and the last-page and page words against the parameter
;   area; checks the packed stream's CRC-16 after the move and the unpacked
;   image's before the relocations. A failure prints "Virus" or "CRC", then
;   " Check Failed: ", the path (DOS 3 or later) and a line break, and ends
;   with exit code 255.
; Size: EXE_1 and EXE_1K at most 690 and 704 bytes, EXE_1V and EXE_1KV at
;   most 1003 and 1017 (the library's allowance); the sizes built are listed
;   in the generated library source.

%include "pc_stub.inc"
%include "exe_frame.inc"
%define EXE
%define TS ss:

%ifdef VERIFY
ENTRY           equ 12h
WORK            equ 512
%else
ENTRY           equ 0Eh
WORK            equ 384
%endif
M1_TABLES       equ 0
M1_CHUNKS       equ 3*48
M1_ITEMS        equ 3*48 + 2

        exe_start
        mov     al,[HDR_CHUNKS]
%include "m1_decoder.inc"
%ifdef VERIFY
        call    crc_make                ; the code tables took its place
%endif
        exe_finish
%include "m1_subs.inc"
%ifdef VERIFY
        exe_verify
%endif
groups:

        ASSERT  M1_ITEMS + 2 <= WORK
%ifdef VERIFY
 %ifdef KEYED
        ASSERT  groups - params + 32 <= 1017
 %else
        ASSERT  groups - params + 32 <= 1003
 %endif
%else
 %ifdef KEYED
        ASSERT  groups - params + 32 <= 704
 %else
        ASSERT  groups - params + 32 <= 690
 %endif
%endif
