; Copyright the VELMORA developers. Zlib license (see LICENSE).
;
; vel_depack1: unpacks a VELMORA packed block of method 1 (or a stored
; block) on a plain 8086. nasm syntax, included into a code segment or
; assembled on its own (nasm -f bin -I<this folder>) with pc_stub.inc,
; m1_decoder.inc and m1_subs.inc, the decoder of the method-1 stubs, beside
; this file. The code is position independent: no absolute address in it.
;
; Call:    near call (call vel_depack1); interrupts may stay on.
; In:      DS:SI = the packed block: its header (18 bytes, or 8 for a stored
;                  block), then the packed stream; any far address.
;          ES:DI = where the unpacked data goes; any far address. Output
;                  and stream may run over 64 KB (segments are stepped).
; Out:     CF = 0 and DX:AX = the unpacked length (bytes written from ES:DI
;            up), or CF = 1 and DX:AX =
;            -1: no packed block at DS:SI, or one of method 2 (or 3),
;            -2: a keyed block (the key is not in a data block: vel p -k
;                blocks are not for this routine),
;            -3: a block of more than 3145728 bytes (256 chunks of 12288:
;                the header counts chunks in one byte).
;          BX, CX, SI, DI, BP, DS, ES and SS:SP as on entry; DF = 0.
; Stack:   at most 310 bytes below the return address: the saved registers
;          and the result (18), then, in a stack segment of its own that
;          the routine makes of the caller's stack below them, the work
;          area of the code tables (148 bytes at its offset 0) and 128
;          bytes above it for the decoder and interrupt handlers (SS:SP
;          stand there while the routine runs; 15 bytes at most are lost
;          to the alignment). SP must be at least that on entry.
; Size:    506 bytes (depack/build_depack.sh checks this figure and
;          that the code is position independent).
; Speed:   8086 instructions per unpacked byte, measured on the
;          emulated 8086 by bench/depack_bench.cpp (40000-byte inputs):
;          30.1 on text, 3.3 on runs, 13.7 on records, 15.0 on mixed data;
;          a stored block 1.0 (rep movsb counted per byte).
; Reads:   the header and the stream, and at most 1 byte beyond the
;          stream's end (the unwritten second byte of a last bit word,
;          whose value changes nothing); writes only the unpacked bytes. The CRCs are
;          not checked (the host tool checks them when it packs).
; In place: the block may lie inside the output's memory when its
;          stream ends at or above ES:DI + U + L + 2 (linear addresses), U the
;          unpacked length (header bytes 4-7) and L the leeway;
;          the 2 bytes cover the bit words, which are taken whole.
;          Lay the block (header included) at ES:DI + U + L + 2 - P - 18
;          or higher, P the packed length (bytes 8-11), and the output
;          overtakes no byte not yet read. Header byte 16 holds the
;          leeway's low 8 bits, and the leeway is never more than P + 2:
;          L = b + 256 * ((P + 2 - b) / 256), b that byte, is always
;          enough, and is b itself while P + 2 - b < 256. A stored block
;          unpacks in place when its data lies at or above ES:DI.

%include "pc_stub.inc"
%define EXE                             ; the decoder steps its segments
%define TS ss:                          ; and keeps its tables at SS:0
METHOD          equ 1
M1_TABLES       equ 0
M1_CHUNKS       equ 3*48
M1_ITEMS        equ 3*48 + 2
WORK            equ M1_ITEMS + 2
ROOM            equ 128

vel_depack1:
%include "depack_8086_head.inc"
        push    dx                      ; the result
        push    ax
        ; A stack segment whose offset 0 is the lowest paragraph at least
        ; WORK + ROOM bytes below the caller's SP: the work area at SS:0,
        ; the stack above it, up to the caller's SP.
        mov     bp,sp
        lea     bx,[bp-(WORK+ROOM)]
        and     bl,0F0h
        mov     ax,bp
        sub     ax,bx                   ; the new SP
        mov     cl,4
        shr     bx,cl
        mov     dx,ss
        add     bx,dx
        mov     ss,bx                   ; no interrupt before the next one
        mov     sp,ax
        push    dx                      ; the caller's SS and SP
        push    bp
        mov     al,[si+HDR_CHUNKS]
        add     si,HDR_SIZE             ; the stream
%include "m1_decoder.inc"
        pop     bp
        pop     dx
        mov     ss,dx
        mov     sp,bp
        pop     ax
        pop     dx
        clc
        depack_exit

%include "m1_subs.inc"
vel_depack1_end:
