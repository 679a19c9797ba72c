; Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
; EXE_2.BIN, EXE_2K.BIN, EXE_2V.BIN and EXE_2KV.BIN: the stubs of method-2
; packed EXE programs (-DKEYED for K, -DVERIFY for V).
;
; Contract.
; The body is an EXE program: a 32-byte header (header size 2 paragraphs,
;   entry point 0:0Eh, for V 0:16h, every other word 0), then the load image:
;   the parameter area (zero-filled; the packer fills in the program's IP,
;   CS, SP and SS at 0, 2, 4 and 6, B at 8, the packed block's paragraphs at
;   0Ah, the load image's paragraphs at 0Ch, and for V the header's last-page
;   bytes and pages at 0Eh and 10h; the V stubs' 4 bytes at 12h are spare),
;   the code, and behind the code the relocation groups that the packer
;   appends (count byte, base paragraph word, count delta bytes; a count of 0
;   ends them) and zeros up to B bytes, a multiple of 16.
; Entry, as DOS starts the packed program: CS = the load segment LS, DS =
;   ES = the PSP (LS - 10h), SS:SP as the packer set them: the paragraph
;   (D + leeway + 32) / 16 of the load image or the image's end when that
;   lies higher, and B + 128 + the work allowance (0; 512 for V). The packed
;   block lies at LS:B.
; Exit: jumps to the program's CS + LS : IP with the unpacked image at LS:0,
;   the relocations applied, SS:SP = the program's SS + LS : SP, DS = ES =
;   the PSP, AX = BX = 0, DF = 0, interrupts on. The other registers are left
;   as the stub had them.
; Memory: copies the stub part (B bytes) to SS:0 and goes on there; moves the
;   packed block up in pieces of at most 64 KB so that its last paragraph
;   ends at SS:0; unpacks from the moved block into LS:0 upwards. The stack
;   (at most 128 bytes) lies above the copy; the V stubs move SS on by B / 16
;   paragraphs and keep the CRC table and the 32-byte header buffer of the
;   self-check in the 512 bytes at SS:0, below the stack. Nothing beyond
;   SS:0 + B + 128 + the work allowance is touched.
; K: the key is the 16 bits after the flag bits (none when the key flag is 0);
;   literals are XORed with its low byte and the key is rotated right once
;   after every single literal and after every literal run.
; V: before unpacking, on DOS 3 or later, reads the first 32 bytes of the
;   program's file (the path behind the environment) and checks the entry
;   point 0:16h and the last-page and page words against the parameter
;   area; checks the packed stream's CRC-16 after the move and the unpacked
;   image's before the relocations. A failure prints "Virus" or "CRC", then
;   " Check Failed: ", the path (DOS 3 or later) and a line break, and ends
;   with exit code 255.
; Size: EXE_2 and EXE_2K at most 473 and 513 bytes, EXE_2V and EXE_2KV at
;   most 805 and 845 (the library's allowance); the sizes built are listed
;   in the generated library source.

%include "pc_stub.inc"
%include "exe_frame.inc"
%define EXE

%ifdef VERIFY
ENTRY           equ 16h
WORK            equ 512
%else
ENTRY           equ 0Eh
WORK            equ 0
%endif

        exe_start
        mov     bl,80h
%include "m2_decoder.inc"
m2_done:
        exe_finish
%ifdef VERIFY
        exe_verify
%endif
groups:

%ifdef VERIFY
 %ifdef KEYED
        ASSERT  groups - params + 32 <= 845
 %else
        ASSERT  groups - params + 32 <= 805
 %endif
%else
 %ifdef KEYED
        ASSERT  groups - params + 32 <= 513
 %else
        ASSERT  groups - params + 32 <= 473
 %endif
%endif
