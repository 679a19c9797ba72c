| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| CRC-16 (reflected polynomial $A001, start 0) for the V stubs, table-driven.
| The table takes 512 bytes of work memory at an even address in A5.

| Fills the table at A5. Uses D0-D2.
crc_make:
        moveq   #0,d0                   | the entry in hand
1:      move.w  d0,d1
        moveq   #7,d2
2:      lsr.w   #1,d1
        bcc.s   3f
        eor.w   #0xA001,d1
3:      dbra    d2,2b
        move.w  d0,d2
        add.w   d2,d2
        move.w  d1,0(a5,d2.w)
        addq.b  #1,d0
        bne.s   1b
        rts

| D0.w = CRC-16 of the D1.l bytes at A2 (any address). Uses D1, D2, A2.
crc_bytes:
        moveq   #0,d0
        bra.s   2f
1:      moveq   #0,d2
        move.b  (a2)+,d2
        eor.b   d0,d2
        add.w   d2,d2
        lsr.w   #8,d0
        move.w  0(a5,d2.w),d2
        eor.w   d2,d0
2:      subq.l  #1,d1
        bcc.s   1b
        rts
