; Test program (COM): sums its own bytes, reports the registers it was
; started with and ends with an exit code taken from the sum.
;   nasm -f bin selfsum.asm [-DDATA='"file"'] [-DCODE=n]
; DATA is included behind the code (to make the program as large and as
; packable as a test needs); CODE repeats a block of instructions n times.
cpu 8086
org 100h

start:  mov     [s_ax],ax
        mov     [s_bx],bx
        mov     [s_sp],sp
        mov     ax,cs
        mov     byte [s_segs],'y'
        mov     bx,ds
        cmp     ax,bx
        jne     .bad
        mov     bx,es
        cmp     ax,bx
        jne     .bad
        mov     bx,ss
        cmp     ax,bx
        je      .segs
.bad:   mov     byte [s_segs],'n'
.segs:  mov     ax,[0FFFEh]             ; the word DOS pushed
        mov     [s_top],ax

        ; A rotating sum over the image, from 100h to its last byte.
        mov     si,100h
        mov     cx,image_end-100h
        xor     dx,dx
.sum:   lodsb
        rol     dx,1
        xor     dl,al
        loop    .sum
        mov     [s_sum],dx

%ifdef CODE
%rep CODE
        mov     ax,[s_sum]
        rol     ax,1
        xor     ax,1234h
        mov     [s_sum2],ax
%endrep
%endif

        mov     dx,m_sum
        call    text
        mov     ax,[s_sum]
        call    hexw
        mov     dx,m_ax
        call    text
        mov     ax,[s_ax]
        call    hexw
        mov     dx,m_bx
        call    text
        mov     ax,[s_bx]
        call    hexw
        mov     dx,m_sp
        call    text
        mov     ax,[s_sp]
        call    hexw
        mov     dx,m_top
        call    text
        mov     ax,[s_top]
        call    hexw
        mov     dx,m_segs
        call    text
        mov     dl,[s_segs]
        mov     ah,2
        int     21h
        mov     dx,m_end
        call    text
        mov     al,[s_sum]
        mov     ah,4Ch
        int     21h

text:   mov     ah,9
        int     21h
        ret

hexw:   mov     cx,4                    ; AX as four hex digits
.digit: push    cx
        mov     cl,4
        rol     ax,cl
        pop     cx
        push    ax
        and     al,0Fh
        add     al,'0'
        cmp     al,'9'
        jbe     .out
        add     al,'A'-'9'-1
.out:   mov     dl,al
        mov     ah,2
        int     21h
        pop     ax
        loop    .digit
        ret

m_sum:  db      'sum=$'
m_ax:   db      ' ax=$'
m_bx:   db      ' bx=$'
m_sp:   db      ' sp=$'
m_top:  db      ' top=$'
m_segs: db      ' segs=$'
m_end:  db      13,10,'$'

%ifdef DATA
        incbin  DATA
%endif
image_end:

absolute image_end
s_ax:   resw    1
s_bx:   resw    1
s_sp:   resw    1
s_top:  resw    1
s_sum:  resw    1
s_sum2: resw    1
s_segs: resb    1
