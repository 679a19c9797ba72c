| 32-bit multiply, divide and modulo for a plain 68000, called as the
| compiler calls them (arguments on the stack, the result in D0; D0, D1, A0
| and A1 may change).
        .text
        .globl  __mulsi3, __udivsi3, __umodsi3, __divsi3, __modsi3

| The low 32 bits of a x b, from three 16 x 16 products.
__mulsi3:
        move.w  4(sp),d0                | high a x low b
        mulu.w  10(sp),d0
        move.w  6(sp),d1                | low a x high b
        mulu.w  8(sp),d1
        add.w   d1,d0
        swap    d0
        clr.w   d0
        move.w  6(sp),d1                | low a x low b
        mulu.w  10(sp),d1
        add.l   d1,d0
        rts

| D0 / D1 unsigned: the quotient in D0, the remainder in D1, one bit a step.
udivmod:
        movem.l d2-d3,-(sp)
        move.l  d1,d2                   | the divisor
        moveq   #0,d1                   | the remainder so far
        moveq   #31,d3
1:      add.l   d0,d0                   | the next dividend bit into the remainder
        addx.l  d1,d1
        bcs.s   2f                      | past 32 bits: above any divisor
        cmp.l   d2,d1
        bcs.s   3f
2:      sub.l   d2,d1
        addq.l  #1,d0
3:      dbra    d3,1b
        movem.l (sp)+,d2-d3
        rts

__udivsi3:
        move.l  4(sp),d0
        move.l  8(sp),d1
        bsr.s   udivmod
        rts

__umodsi3:
        move.l  4(sp),d0
        move.l  8(sp),d1
        bsr.s   udivmod
        move.l  d1,d0
        rts

| Signed: divides the magnitudes; the quotient is negative when the signs
| differ, the remainder takes the dividend's sign (both round toward zero).
sdivmod:
        move.l  d2,-(sp)
        moveq   #0,d2
        tst.l   d0
        bpl.s   1f
        neg.l   d0
        moveq   #3,d2                   | bit 0: quotient negative, bit 1: remainder
1:      tst.l   d1
        bpl.s   2f
        neg.l   d1
        eori.w  #1,d2
2:      bsr.s   udivmod
        btst    #0,d2
        beq.s   3f
        neg.l   d0
3:      btst    #1,d2
        beq.s   4f
        neg.l   d1
4:      move.l  (sp)+,d2
        rts

__divsi3:
        move.l  4(sp),d0
        move.l  8(sp),d1
        bsr.s   sdivmod
        rts

__modsi3:
        move.l  4(sp),d0
        move.l  8(sp),d1
        bsr.s   sdivmod
        move.l  d1,d0
        rts
