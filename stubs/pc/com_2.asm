; Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
; COM_2.BIN, COM_2K.BIN, COM_2V.BIN and COM_2KV.BIN: the stubs of method-2
; packed COM programs (-DKEYED for K, -DVERIFY for V).
;
; Contract.
; Entry, as DOS starts a COM program: CS = DS = ES = SS = the PSP's segment,
;   IP = 100h, SP = FFFEh with the zero word at FFFEh, DF = 0. The segment
;   holds 64 KB. The packed block (18-byte header, then the packed stream of
;   P bytes) lies directly behind the stub, at 100h + N; the header gives the
;   unpacked length U (less than 64 KB) and the leeway byte L.
; Exit: jumps to 100h with the program's image at 100h..100h+U-1,
;   AX = BX = 0, SP = FFFEh (the word at FFFEh still 0), DF = 0, the segment
;   registers unchanged. The other registers are left as the decoder had them.
; Memory: when the stream ends below T = 100h + U + L, it is moved up to end
;   at T, from its last byte backwards; the decoder is copied behind the
;   stream's end E and runs there. The stub overwrites 100h up to E plus the
;   copy's length (N - 61, the mover being 61 bytes), and V stubs the CRC table at FDBEh..FFBDh; its
;   stack needs no more than 64 bytes below FFFEh. The packer makes sure that
;   E plus N - 61 lies at or below FFBEh less the work allowance (0, or 512
;   for V).
; K: the key is the 16 bits after the flag bits (none when the key flag is 0);
;   literals are XORed with its low byte and the key is rotated right once
;   after every single literal and after every literal run.
; V: the CRC-16 of the packed stream is checked after the move, that of the
;   unpacked image after unpacking; on a mismatch the stub prints "Bad CRC"
;   and a line break (int 21h AH=09h) and ends with exit code 255 (AH=4Ch).
; Size: COM_2 and COM_2K at most 326 and 362 bytes, COM_2V and COM_2KV at
;   most 424 and 460 bytes (the library's allowance); the sizes built are
;   listed in the generated library source. Always even.

%include "pc_stub.inc"
%include "com_frame.inc"

%ifdef VERIFY
WORK            equ 512
%else
WORK            equ 0
%endif
CRC_TABLE       equ 0FFBEh - WORK       ; 64 bytes of stack above the work area
MARGIN          equ 0                   ; the leeway of method 2 is enough

        com_start
        mov     di,100h
        mov     bl,80h

%include "m2_decoder.inc"

m2_done:
        com_finish

        com_end

%ifdef VERIFY
 %ifdef KEYED
        ASSERT  hdr - start <= 460
 %else
        ASSERT  hdr - start <= 424
 %endif
%else
 %ifdef KEYED
        ASSERT  hdr - start <= 362
 %else
        ASSERT  hdr - start <= 326
 %endif
%endif
