| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| The mover shared by the stubs of raw 68000 code and of ST programs: puts
| the packed stream where it may be unpacked in place and goes on in the
| decoder's copy behind it (see the Memory part of mc68.s's contract).
|
| On entry: A0 = the packed header, A1 = A, where the unpacked data goes.
| Pushes U and then both CRCs (the unpacked one at 4(sp), the packed one at
| 6(sp) once U lies on top), and jumps to the copy of decoder..decoder_end
| with A0 = the stream, A1 = A, D3 = P, D4 = U and, for method 1, D5 = the
| chunk count byte. Uses D0-D5 and A0-A5. The V stubs' copy starts with
| building the CRC table at decoder_end and goes on with D0 = the packed
| stream's CRC-16 (crc16.i).

        move.l  HDR_UNPACKED(a0),d4     | U
        move.l  HDR_PACKED(a0),d3       | P
        move.l  HDR_UCRC(a0),-(sp)      | both CRCs
        move.l  d4,-(sp)                | U
    .if METHOD == 1
        moveq   #0,d5
        move.b  HDR_CHUNKS(a0),d5
    .endif
        moveq   #0,d2
        move.b  HDR_LEEWAY(a0),d2
        lea     HDR_SIZE(a0),a0         | the stream
        lea     MARGIN(a1,d4.l),a2
        adda.l  d2,a2                   | T = A + U + L + MARGIN
        suba.l  d3,a2
        move.l  a2,d0
        addq.l  #1,d0
        bclr    #0,d0
        move.l  d0,a2                   | the stream may start no lower
        moveq   #3,d0
        add.l   d3,d0
        lsr.l   #2,d0                   | the stream in whole longwords
        move.l  d0,d1
        add.l   d1,d1
        add.l   d1,d1
        lea     0(a0,d1.l),a3           | their end
        cmpa.l  a0,a2
        bls.s   2f
        lea     0(a2,d1.l),a4           | move it up, last longword first
        move.l  a4,a5
        bra.s   1f
0:      move.l  -(a3),-(a4)
1:      subq.l  #1,d0
        bcc.s   0b
        move.l  a2,a0
        bra.s   3f
2:      move.l  a3,a5                   | the decoder's copy goes behind it
3:      move.l  a5,a3
        lea     decoder(pc),a4
        move.w  #(decoder_end-decoder)/2-1,d0
3:      move.w  (a4)+,(a3)+
        dbra    d0,3b
        jmp     (a5)

decoder:
    .ifdef VERIFY
        lea     decoder_end(pc),a5      | the CRC table
        bsr.w   crc_make
        move.l  a0,a2
        move.l  d3,d1
        bsr.w   crc_bytes
    .endif
