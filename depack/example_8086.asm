; Copyright the VELMORA developers. Zlib license (see LICENSE).
;
; example_8086.asm: a DOS COM program that keeps its message packed and
; unpacks it before printing it. The message (a text ending in "$") was
; packed on the host with
;   vel p -m2 MESSAGE.TXT
; and is taken in with incbin:
;   nasm -f bin -I<depack folder>/ -DMESSAGE='"MESSAGE.TXT"' -o EXAMPLE.COM example_8086.asm

        org     100h

start:  mov     si,message              ; DS:SI: the packed block
        mov     di,text                 ; ES:DI: where it unpacks to
        call    vel_depack2
        jc      .bad
        mov     dx,text
        mov     ah,9                    ; print up to the "$"
        int     21h
        mov     ax,4C00h
        int     21h
.bad:   mov     dx,cannot
        mov     ah,9
        int     21h
        mov     ax,4C01h
        int     21h

cannot: db      'The message would not unpack.',13,10,'$'

%include "depack_8086_m2.asm"

message:
        incbin  MESSAGE
text:                                   ; the rest of the segment
