| Copyright the VELMORA developers. Zlib license (see LICENSE).
|
| The start shared by the 68000 depack routines (depack_68000_m1.s and
| depack_68000_m2.s): reads the packed block's header at A0 and sorts the
| block out. The routine has set METHOD (1 or 2) and saved the registers it
| uses.
|
| Falls through with D2.l = the unpacked length and A0 = the first byte of
| the packed stream when the block is one of METHOD without a key. A stored
| block is copied to A1 here and a block that is neither gives its error;
| both go on at depack_done with D2.l = the result. Byte reads only: the
| block may stand at any address. Uses D0-D2 and A0-A2.

        lea     depack_magic(pc),a2
        moveq   #2,d2
1:      cmpm.b  (a2)+,(a0)+             | "QZV"
        dbne    d2,1b
        bne.s   depack_not_mine
        move.b  (a0)+,d1                | the method: the low two bits
        moveq   #3,d2
1:      lsl.l   #8,d0                   | the unpacked length, big-endian
        move.b  (a0)+,d0
        dbra    d2,1b
        move.l  d0,d2
        and.b   #3,d1
        beq.s   depack_stored
        subq.b  #METHOD,d1
        bne.s   depack_not_mine
    .if METHOD == 1
        cmp.l   #256*12288,d2           | more chunks of 12288 bytes than the
        bhi.s   depack_too_long         | header's count byte can hold
    .endif
        lea     HDR_SIZE-8(a0),a0       | the stream
    .if METHOD == 1
        btst    #1,(a0)                 | the key flag: bit 1 of the first
    .else
        btst    #6,(a0)                 | bit word, bit 6 of the first bit byte
    .endif
        beq.s   depack_stream
        moveq   #-2,d2                  | keyed: the key is not in the block
        bra.w   depack_done
depack_not_mine:
        moveq   #-1,d2
        bra.w   depack_done
    .if METHOD == 1
depack_too_long:
        moveq   #-3,d2
        bra.w   depack_done
    .endif
depack_magic:
        .ascii  "QZV"
        .even
depack_stored:                          | D2.l bytes stand at A0
        move.l  d2,d1
        bra.s   2f
1:      move.b  (a0)+,(a1)+
2:      subq.l  #1,d1
        bcc.s   1b
        bra.w   depack_done
depack_stream:
