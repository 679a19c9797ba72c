| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| The method-2 decoder, shared by the 68000 stubs of method 2.
|
| On entry: A0 = first byte of the packed stream (any address), A1 = where
| the unpacked data begins, D7.b = $80 (bit byte empty). Decodes up to the
| chunk end code that is followed by the bit 0 and goes on at m2_done with
| A0 just past the last byte read and A1 just past the last byte written.
| Uses D0, D1, D6 (the key state of the keyed stubs), D7, A0, A1 and A2;
| needs 8 bytes of stack.
|
| The bit byte lives in D7.b with a sentinel bit below the bits not yet
| read: a byte b is taken as (b << 1) | 1, bits leave at the top into X and
| C, and the shift that leaves D7.b at 0 has shifted out the sentinel, so
| the next bit byte is taken from the stream just when its first bit is
| needed. Raw bytes (literals, distance low bytes, long lengths) are taken
| from (A0)+ as the codes ask for them, which gives the interleaving of the
| packed stream. Only byte accesses touch the stream and the output, so
| neither needs an even address; all references are relative to the PC.

m2_decode:
        bsr.s   m2_bit                  | spare flag
    .ifdef KEYED
        moveq   #0,d6                   | no key stored: nothing to undo
    .endif
        bsr.s   m2_bit                  | key flag
    .ifdef KEYED
        bcc.s   m2_next
        moveq   #1,d6                   | sentinel: 16 bits fill D6.w
1:      bsr.s   m2_bit
        addx.w  d6,d6
        bcc.s   1b
    .endif

m2_next:
        bsr.s   m2_bit
        bcs.s   m2_c1
    .ifdef KEYED
        move.b  (a0)+,d0                | 0: one literal
        eor.b   d6,d0
        ror.w   #1,d6
        move.b  d0,(a1)+
    .else
        move.b  (a0)+,(a1)+             | 0: one literal
    .endif
        bra.s   m2_next

| Next bit into X and C.
m2_bit: add.b   d7,d7
        bne.s   1f
        move.b  (a0)+,d7                | X keeps the sentinel
        addx.b  d7,d7
1:      rts

m2_c1:  bsr.s   m2_bit
        bcs.s   m2_c11
        moveq   #2,d1                   | 1 0: length 4 + b1
        bsr.s   m2_bit
        addx.w  d1,d1
        bsr.s   m2_bit
        bcc.s   m2_dist
        subq.w  #1,d1                   | b2 = 1: (length - 1) * 2 + b3
        bsr.s   m2_bit
        addx.w  d1,d1
        cmp.w   #9,d1
        bne.s   m2_dist
        moveq   #0x10,d0                | length 9: a literal run of 12 + 4n
1:      bsr.s   m2_bit
        addx.b  d0,d0
        bcc.s   1b
        add.b   d0,d0
        add.b   d0,d0
        add.w   #11,d0                  | 12 + 4n bytes, less one for dbra
        literals 2
        bra.s   m2_next

m2_c11: bsr.s   m2_bit
        bcs.s   m2_c111
        moveq   #2,d1                   | 1 1 0: length 2, distance byte + 1
        moveq   #0,d0
        move.b  (a0)+,d0
        bra.s   m2_copy
m2_c111:
        bsr.s   m2_bit
        bcs.s   m2_c1111
        moveq   #3,d1                   | 1 1 1 0: length 3
        bra.s   m2_dist
m2_c1111:
        moveq   #0,d1                   | 1 1 1 1: long match or chunk end
        move.b  (a0)+,d1
        beq.s   m2_chunk_end
        addq.w  #8,d1

| Distance code: the high part h as bits, then the low byte raw; D0.w =
| distance - 1.
m2_dist:
        moveq   #0,d0
        bsr.s   m2_bit
        bcc.s   m2_low                  | 0: h = 0
        bsr.s   m2_bit                  | a
        addx.w  d0,d0
        bsr.s   m2_bit                  | s
        bcs.s   m2_s1
        tst.w   d0
        bne.s   m2_low                  | 1 1 0: h = 1
        moveq   #1,d0                   | 1 0 0 e: h = 2 + e
        bra.s   m2_last
m2_s1:  bsr.s   m2_bit                  | c: h = 4 + 2a + c
        addx.w  d0,d0
        addq.w  #4,d0
        bsr.s   m2_bit                  | t = 0: h = 2h + e
        bcs.s   m2_low
m2_last:
        bsr.s   m2_bit
        addx.w  d0,d0
m2_low: lsl.w   #8,d0
        move.b  (a0)+,d0

| Copies D1.w bytes from D0.w + 1 bytes back, one at a time (a match may
| overlap the bytes it produces).
m2_copy:
        lea     -1(a1),a2
        suba.w  d0,a2
        subq.w  #1,d1
1:      move.b  (a2)+,(a1)+
        dbra    d1,1b
        bra.w   m2_next

m2_chunk_end:
        bsr.w   m2_bit                  | 1: another chunk follows
        bcs.w   m2_next
