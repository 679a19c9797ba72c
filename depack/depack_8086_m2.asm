; Copyright the VELMORA developers. Zlib license (see LICENSE).
;
; vel_depack2: unpacks a VELMORA packed block of method 2 (or a stored
; block) on a plain 8086. nasm syntax, included into a code segment or
; assembled on its own (nasm -f bin -I<this folder>) with pc_stub.inc and
; m2_decoder.inc, the decoder of the method-2 stubs, beside this file. The
; code is position independent: no absolute address in it.
;
; Call:    near call (call vel_depack2); interrupts may stay on.
; In:      DS:SI = the packed block: its header (18 bytes, or 8 for a stored
;                  block), then the packed stream; any far address.
;          ES:DI = where the unpacked data goes; any far address. Output
;                  and stream may run over 64 KB (segments are stepped).
; Out:     CF = 0 and DX:AX = the unpacked length (bytes written from ES:DI
;            up), or CF = 1 and DX:AX =
;            -1: no packed block at DS:SI, or one of method 1 (or 3),
;            -2: a keyed block (the key is not in a data block: vel p -k
;                blocks are not for this routine).
;          BX, CX, SI, DI, BP, DS, ES and SS:SP as on entry; DF = 0.
; Stack:   26 bytes below the return address (the saved registers, the
;          result and the decoder's), and what interrupt handlers take.
; Size:    373 bytes (depack/build_depack.sh checks this figure and
;          that the code is position independent).
; Speed:   8086 instructions per unpacked byte, measured on the
;          emulated 8086 by bench/depack_bench.cpp (40000-byte inputs):
;          10.1 on text, 1.5 on runs, 4.3 on records, 6.2 on mixed data;
;          a stored block 1.0 (rep movsb counted per byte).
; Reads:   the header and the stream, not a byte beyond the stream's end;
;          writes only the unpacked bytes. The CRCs are not checked (the
;          host tool checks them when it packs).
; In place: the block may lie inside the output's memory when its
;          stream ends at or above ES:DI + U + L (linear addresses), U the
;          unpacked length (header bytes 4-7) and L the leeway.
;          Lay the block (header included) at ES:DI + U + L - P - 18
;          or higher, P the packed length (bytes 8-11), and the output
;          overtakes no byte not yet read. Header byte 16 holds the
;          leeway's low 8 bits, and the leeway is never more than P + 2:
;          L = b + 256 * ((P + 2 - b) / 256), b that byte, is always
;          enough, and is b itself while P + 2 - b < 256. A stored block
;          unpacks in place when its data lies at or above ES:DI.

%include "pc_stub.inc"
%define EXE                             ; the decoder steps its segments
METHOD          equ 2

vel_depack2:
%include "depack_8086_head.inc"
        push    dx                      ; the result
        push    ax
        add     si,HDR_SIZE             ; the stream
        mov     bl,80h                  ; bit byte empty
%include "m2_decoder.inc"
m2_done:
        pop     ax
        pop     dx
        clc
        depack_exit
vel_depack2_end:
