| Raw test code entered at "entry" (the exec offset: the data come first).
| Adds up the bytes of its data, checks that it was entered with the
| registers the machine gives raw code, prints the sum in hex through TRAP #0
| and returns it in D0 (0xFFFF when a register was wrong).
        .text
start:
data:   .incbin "data.bin"
data_end:
        .even
entry:  cmp.l   #0xD0D0D000,d0
        bne.s   bad
        cmp.l   #0x00A0A000,a0
        bne.s   bad
        cmp.l   #0xD0D0D007,d7
        bne.s   bad
        cmp.l   #0x00A0A060,a6
        bne.s   bad
        lea     data(pc),a0
        move.l  #data_end-data,d1
        moveq   #0,d0
        moveq   #0,d2
1:      move.b  (a0)+,d2
        add.w   d2,d0
        subq.l  #1,d1
        bne.s   1b
        move.l  d0,d3
        lea     -16(sp),sp
        move.l  sp,a0
        move.b  #'s',(a0)+
        move.b  #'=',(a0)+
        moveq   #3,d4
2:      rol.w   #4,d0
        move.b  d0,d5
        and.w   #15,d5
        move.b  digits(pc,d5.w),(a0)+
        dbra    d4,2b
        move.b  #10,(a0)+
        clr.b   (a0)
        move.l  sp,a0
        trap    #0
        lea     16(sp),sp
        move.l  d3,d0
        rts
bad:    move.l  #0xFFFF,d0
        rts
digits: .ascii  "0123456789ABCDEF"
