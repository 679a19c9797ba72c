| An absolute ST program (no fixups): position-independent code that
| prints a line from its data, checks its BSS is clear and ends with
| Pterm(7).
        .text
start:  move.l  4(sp),a5
        move.l  0x18(a5),a0             | the BSS from the basepage
        move.l  0x1C(a5),d0
        bra.s   2f
1:      tst.b   (a0)+
        bne.s   bad
2:      subq.l  #1,d0
        bcc.s   1b
        pea     text(pc)
        move.w  #9,-(sp)
        trap    #1
        addq.l  #6,sp
        move.w  #7,-(sp)
        move.w  #0x4C,-(sp)
        trap    #1
bad:    move.w  #1,-(sp)
        move.w  #0x4C,-(sp)
        trap    #1
        .data
text:   .asciz  "absolute: the same line again and again and again and again and again and again\r\n"
        .even
        .rept 200
        .ascii  "padding that packs well "
        .endr
        .bss
        .space  20000
