; Test program (EXE, as the flat description that exe_from_flat turns into an
; EXE file: 32 bytes of header words, the image, the relocated offsets): several code segments, data blocks spread over more than 64 KB
; that point at each other through far pointers (hundreds of relocated
; words), a stack in the image or past its end, and memory past the image
; that it fills and sums. It reports the registers it was started with, the
; sum of the markers reached through the far pointers (wrong relocations
; reach wrong words), a checksum of its own code and data, and ends with an
; exit code taken from both.
;   nasm -f bin multiseg.asm [-DBLOCKS=n] [-DBLOCK_SIZE=n] [-DPTRS=n]
;        [-DDATA='"file"'] [-DSTACK_IN_IMAGE] [-DMIN_EXTRA=n] [-DMAX_EXTRA=n]
;        [-DEXIT=n]
; DATA fills the blocks (BLOCKS * BLOCK_SIZE bytes are taken from it); with
; EXIT the program ends with that exit code instead.
cpu 8086

%ifndef BLOCKS
%define BLOCKS 48
%endif
%ifndef BLOCK_SIZE
%define BLOCK_SIZE 2048
%endif
%ifndef PTRS
%define PTRS 6
%endif
STACK_SIZE      equ 256
BSS_SIZE        equ 1024
%ifndef MIN_EXTRA
%define MIN_EXTRA ((STACK_SIZE + BSS_SIZE) / 16 + 1)
%endif
%ifndef MAX_EXTRA
%define MAX_EXTRA 0FFFFh
%endif
FILL            equ BLOCK_SIZE - 2 - 4 * PTRS

; A word that holds the paragraph expr of the image and is relocated.
%macro RPARA 1
%%here: dw      %1
[section .rel]
        dd      %%here - image
__SECT__
%endmacro
%define PARA(label) ((label - image) >> 4)

        section .head start=0
        section .text follows=.head vstart=0 align=16
        section .rel follows=.text align=4
rel_start:
        section .head
        dw      main - code1, PARA(code1)
%ifdef STACK_IN_IMAGE
        dw      PARA(stack_seg), STACK_SIZE
%else
        dw      PARA(image_end), STACK_SIZE
%endif
        dw      MIN_EXTRA, MAX_EXTRA
        dw      (rel_end - rel_start) / 4
        dd      image_end - image
        times   32 - ($ - $$) db 0

        section .text
image:
code1:
main:   push    ax
        push    bx
        push    ds
        push    es
        mov     dx,ds                   ; the PSP
        db      0B8h                    ; mov ax,seg vars
        RPARA   PARA(vars)
        mov     ds,ax
        pop     word [v_es - vars]
        pop     word [v_ds - vars]
        pop     word [v_bx - vars]
        pop     word [v_ax - vars]
        mov     [v_sp - vars],sp
        mov     [v_ss - vars],ss
        mov     [v_psp - vars],dx

        ; The markers, through every block's far pointers.
        mov     si,blocksegs - vars
        mov     cx,BLOCKS
        xor     bp,bp
.block: push    cx
        lodsw
        mov     cx,PTRS
        mov     bx,2
.ptr:   mov     es,ax
        les     di,[es:bx]
        rol     bp,1
        add     bp,[es:di]
        add     bx,4
        loop    .ptr
        pop     cx
        loop    .block
        mov     [v_markers - vars],bp

        call    far [far_sum - vars]    ; the checksum, in the other segment
        mov     [v_sum - vars],ax

        ; Memory past the image: filled and summed.
        db      0B8h                    ; mov ax,seg past the image
        RPARA   PARA(image_end)
        mov     es,ax
        mov     di,STACK_SIZE
        mov     cx,BSS_SIZE / 2
        mov     ax,1234h
.fill:  stosw
        add     ax,ax
        adc     ax,0
        loop    .fill
        mov     di,STACK_SIZE
        mov     cx,BSS_SIZE / 2
        xor     bx,bx
.bss:   add     bx,[es:di]
        inc     di
        inc     di
        loop    .bss
        mov     [v_bss - vars],bx

        ; The report.
        mov     dx,m_ax - vars
        mov     ax,[v_ax - vars]
        call    field
        mov     dx,m_bx - vars
        mov     ax,[v_bx - vars]
        call    field
        mov     dx,m_ss - vars          ; SS relative to the load segment
        mov     ax,[v_ss - vars]
        sub     ax,[v_psp - vars]
        sub     ax,10h
        call    field
        mov     dx,m_sp - vars
        mov     ax,[v_sp - vars]
        call    field
        mov     dx,m_seg - vars         ; DS and ES at the PSP
        mov     ax,[v_ds - vars]
        sub     ax,[v_psp - vars]
        mov     bx,[v_es - vars]
        sub     bx,[v_psp - vars]
        or      ax,bx
        mov     es,[v_psp - vars]
        mov     bx,[es:0]
        sub     bx,20CDh
        or      ax,bx
        call    field
        mov     dx,m_markers - vars
        mov     ax,[v_markers - vars]
        call    field
        mov     dx,m_sum - vars
        mov     ax,[v_sum - vars]
        call    field
        mov     dx,m_bss - vars
        mov     ax,[v_bss - vars]
        call    field
        mov     dx,m_end - vars
        mov     ah,9
        int     21h
%ifdef EXIT
        mov     al,EXIT
%else
        mov     al,[v_markers - vars]
        xor     al,[v_sum - vars]
%endif
        mov     ah,4Ch
        int     21h

; Prints the $-string at DX and AX as four hex digits.
field:  push    ax
        mov     ah,9
        int     21h
        pop     ax
        mov     cx,4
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

        align   16, db 0
; The checksum of this segment's code and of every block's data (not the
; relocated words): AX; DS:blocksegs - vars lists the blocks.
code2:
sum:    push    ds
        push    si
        xor     ax,ax
        xor     si,si
        mov     cx,code2_end - code2
.code:  rol     ax,1
        xor     al,[cs:si]
        inc     si
        loop    .code
        mov     si,blocksegs - vars
        mov     cx,BLOCKS
.block: push    cx
        mov     es,[si]
        push    si
        mov     si,2 + 4 * PTRS
        mov     cx,FILL
.data:  rol     ax,1
        xor     al,[es:si]
        inc     si
        loop    .data
        pop     si
        pop     cx
        inc     si
        inc     si
        loop    .block
        pop     si
        pop     ds
        retf
code2_end:

        align   16, db 0
vars:
far_sum: dw     sum - code2
        RPARA   PARA(code2)
blocksegs:
%assign k 0
%rep BLOCKS
        RPARA   PARA(block_%[k])
%assign k k+1
%endrep
m_ax:   db      'ax=$'
m_bx:   db      ' bx=$'
m_ss:   db      ' ss=$'
m_sp:   db      ' sp=$'
m_seg:  db      ' seg=$'
m_markers: db   ' markers=$'
m_sum:  db      ' sum=$'
m_bss:  db      ' bss=$'
m_end:  db      13,10,'$'
v_ax:   dw      0
v_bx:   dw      0
v_ds:   dw      0
v_es:   dw      0
v_ss:   dw      0
v_sp:   dw      0
v_psp:  dw      0
v_markers: dw   0
v_sum:  dw      0
v_bss:  dw      0

%ifdef STACK_IN_IMAGE
        align   16, db 0
stack_seg:
        times   STACK_SIZE db 0
%endif

; The blocks: a marker word, far pointers to the markers of other blocks,
; then data.
%assign k 0
%rep BLOCKS
        align   16, db 0
block_%[k]:
        dw      k * 7 + 3
 %assign i 0
 %rep PTRS
  %assign j (k * 13 + i * 5 + 1) % BLOCKS
        dw      0
        RPARA   PARA(block_%[j])
  %assign i i+1
 %endrep
 %ifdef DATA
        incbin  DATA, k * FILL, FILL
 %else
        times   FILL db (k * 31) & 0FFh
 %endif
%assign k k+1
%endrep
        align   16, db 0
image_end:

        section .rel
rel_end:
