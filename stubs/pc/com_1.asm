; Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
; COM_1.BIN, COM_1K.BIN, COM_1V.BIN and COM_1KV.BIN: the stubs of method-1
; packed COM programs (-DKEYED for K, -DVERIFY for V).
;
; Contract.
; Entry, as DOS starts a COM program: CS = DS = ES = SS = the PSP's segment,
;   IP = 100h, SP = FFFEh with the zero word at FFFEh, DF = 0. The segment
;   holds 64 KB. The packed block (18-byte header, then the packed stream of
;   P bytes) lies directly behind the stub, at 100h + N; the header gives the
;   unpacked length U (less than 64 KB), the leeway byte L and the chunk
;   count.
; Exit: jumps to 100h with the program's image at 100h..100h+U-1,
;   AX = BX = 0, SP = FFFEh (the word at FFFEh still 0), DF = 0, the segment
;   registers unchanged. The other registers are left as the decoder had them.
; Memory: when the stream ends below T = 100h + U + L + 2, it is moved up to
;   end at T, from its last byte backwards (the 2 bytes of margin cover the
;   reader taking whole bit words, see the in-place tests); the decoder is
;   copied behind the stream's end E and runs there. The stub overwrites 100h
;   up to E plus the copy's length (N - 61, the mover being 61 bytes) and
;   the work area of 384
;   bytes (512 for V) at FFBEh less its size: the code tables and counters,
;   and the V stubs' CRC table, which is built again after unpacking; its
;   stack needs no more than 64 bytes below FFFEh. The packer makes sure that
;   E plus N - 61 lies at or below the work area.
; K: the key is the 16 bits after the flag bits (none when the key flag is 0);
;   literals are XORed with its low byte and the key is rotated right once
;   after every literal run of one byte or more.
; V: the CRC-16 of the packed stream is checked after the move, that of the
;   unpacked image after unpacking; on a mismatch the stub prints "Bad CRC"
;   and a line break (int 21h AH=09h) and ends with exit code 255 (AH=4Ch).
; Size: COM_1 and COM_1K at most 502 and 516 bytes, COM_1V and COM_1KV at
;   most 604 and 618 bytes (the library's allowance); the sizes built are
;   listed in the generated library source. Always even.

%include "pc_stub.inc"
%include "com_frame.inc"

%ifdef VERIFY
WORK            equ 512
%else
WORK            equ 384
%endif
WORK_AREA       equ 0FFBEh - WORK       ; 64 bytes of stack above the work area
CRC_TABLE       equ WORK_AREA
M1_TABLES       equ WORK_AREA
M1_CHUNKS       equ WORK_AREA + 3*48
M1_ITEMS        equ WORK_AREA + 3*48 + 2
MARGIN          equ 2
%define TS

        com_start
        mov     al,[hdr+HDR_CHUNKS]
        mov     di,100h

%include "m1_decoder.inc"

%ifdef VERIFY
        call    crc_make                ; the code tables took its place
%endif
        com_finish

%include "m1_subs.inc"
        com_end

ASSERT  M1_ITEMS + 2 <= WORK_AREA + WORK
%ifdef VERIFY
 %ifdef KEYED
        ASSERT  hdr - start <= 618
 %else
        ASSERT  hdr - start <= 604
 %endif
%else
 %ifdef KEYED
        ASSERT  hdr - start <= 516
 %else
        ASSERT  hdr - start <= 502
 %endif
%endif
