; Test program (EXE, as the flat description that exe_from_flat turns into an
; EXE file): RUN relocated words at consecutive byte offsets (overlapping
; words, so that the loader's order shows), and a pristine copy of them. The
; program relocates the copy itself, word by word in ascending order with its
; own load segment, compares it with what the loader left, and reports the
; outcome, which does not depend on where it was loaded.
;   nasm -f bin relocrun.asm [-DRUN=n]
cpu 8086

%ifndef RUN
%define RUN 300
%endif
%define PARA(label) ((label - image) >> 4)

        section .head start=0
        section .text follows=.head vstart=0 align=16
        section .rel follows=.text align=4
rel_start:
        section .head
        dw      main - image, 0         ; IP, CS
        dw      PARA(stack), 256        ; SS, SP
        dw      16, 16                  ; minimum and maximum memory
        dw      (rel_end - rel_start) / 4
        dd      image_end - image
        times   32 - ($ - $$) db 0

        section .text
image:
main:   mov     ax,cs                   ; the load segment: CS is 0 relative
        mov     ds,ax
        mov     es,ax
        mov     si,pristine
        mov     cx,RUN
.reloc: add     [si],ax
        inc     si
        loop    .reloc
        mov     si,pristine
        mov     di,run
        mov     cx,RUN + 1
        repe    cmpsb
        mov     dx,m_ok
        mov     bl,0
        je      .say
        mov     dx,m_bad
        mov     bl,1
.say:   mov     ah,9
        int     21h
        mov     al,bl
        mov     ah,4Ch
        int     21h

m_ok:   db      'relocations in order: ok', 13, 10, '$'
m_bad:  db      'relocations in order: WRONG', 13, 10, '$'

        align   2, db 0
run:
%assign k 0
%rep RUN
        db      (k * 37 + 11) & 0FFh
[section .rel]
        dd      run - image + k
__SECT__
%assign k k+1
%endrep
        db      0A5h
pristine:
%assign k 0
%rep RUN
        db      (k * 37 + 11) & 0FFh
%assign k k+1
%endrep
        db      0A5h

        times   20000 db 0              ; room, and something to pack
        align   16, db 0
stack:  times   256 db 0
image_end:

        section .rel
rel_end:
