| The Amiga layer: opens dos.library, runs the program and returns its
| result as the return code; machine_print writes to Output().
        .text
        .globl  _start, machine_print
_start:
        movem.l d2-d7/a2-a6,-(sp)
        move.l  4.w,a6
        lea     dos_name,a1
        moveq   #0,d0
        jsr     -552(a6)                | OpenLibrary
        move.l  d0,dos_base
        bne.s   1f
        moveq   #20,d0
        bra.s   2f
1:      move.l  d0,a6
        jsr     -60(a6)                 | Output
        move.l  d0,output
        jsr     program_main
        move.l  d0,-(sp)
        move.l  dos_base,a1
        move.l  4.w,a6
        jsr     -414(a6)                | CloseLibrary
        move.l  (sp)+,d0
2:      movem.l (sp)+,d2-d7/a2-a6
        rts

machine_print:
        movem.l d2-d3/a6,-(sp)
        move.l  16(sp),a0               | the text
        move.l  a0,d2
        moveq   #-1,d3
1:      addq.l  #1,d3
        tst.b   (a0)+
        bne.s   1b
        move.l  output,d1
        move.l  dos_base,a6
        jsr     -48(a6)                 | Write
        movem.l (sp)+,d2-d3/a6
        rts

        .data
dos_name: .asciz "dos.library"
        .even
        .bss
dos_base: .space 4
output: .space 4
