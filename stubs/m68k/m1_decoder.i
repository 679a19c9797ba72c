| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| The method-1 decoder, shared by the 68000 stubs of method 1.
|
| On entry: A0 = first byte of the packed stream (any address), A1 = where
| the unpacked data begins, A3 = 144 bytes of work memory at an even
| address, D5.b = the header's chunk count byte (0 stands for 256). Decodes
| exactly that many chunks and goes on at m1_done with A0 past the last
| byte read and A1 just past the last byte written. Uses D0-D7 (D6 is the
| key state of the keyed stubs, D7 the bit word) and A0-A4; needs 12 bytes
| of stack.
|
| Work memory: three code tables of 48 bytes (run lengths, distances,
| lengths; per table: at +L the number of codes of length L, at +16 the
| symbols in code order, at +32 the code length of each symbol).
|
| Bits are taken one at a time from the bit word in D7.w, which holds the
| bits not yet read above a sentinel bit: a word w (its two bytes taken low
| byte first, one at a time, as the stream may stand at an odd address) is
| taken as (w >> 1) | $8000 with bit 0 of w going out at once, bits leave at
| the bottom into X and C, and the shift that leaves D7.w at 0 has shifted
| out the sentinel, so the next word is taken just when its first bit is
| needed. Raw bytes (the literals) stand at (A0)+, right behind the last
| word taken. Huffman codes are read bit by bit, first bit as the most
| significant, against the counts per length: the code is canonical, so
| the offset of the bits read so far from the first code of the length,
| when below that length's count, indexes the length's symbols.

m1_decode:
        moveq   #1,d7                   | no bit word yet: the sentinel alone
        bsr.w   m1_bit                  | spare flag
    .ifdef KEYED
        moveq   #0,d6                   | no key stored: nothing to undo
    .endif
        bsr.w   m1_bit                  | key flag
    .ifdef KEYED
        bcc.s   m1_chunk
        moveq   #16,d1
        bsr.w   m1_bits
        move.w  d0,d6
    .endif

m1_chunk:
        move.l  a3,a2                   | run lengths, distances, lengths
        bsr.w   m1_table
        lea     48(a3),a2
        bsr.w   m1_table
        lea     96(a3),a2
        bsr.w   m1_table
        moveq   #16,d1
        bsr.w   m1_bits
        move.w  d0,d4                   | the item count

m1_item:
        move.l  a3,a2                   | the literal run
        bsr.w   m1_value
        subq.w  #1,d0
        bcs.s   m1_match                | none
        literals 1
m1_match:
        subq.w  #1,d4
        beq.s   m1_chunk_end            | the chunk's last item has no match
        lea     48(a3),a2
        bsr.s   m1_value                | distance - 1
        lea     -1(a1),a4
        suba.w  d0,a4
        lea     96(a3),a2
        bsr.s   m1_value                | length - 2
        addq.w  #1,d0
1:      move.b  (a4)+,(a1)+
        dbra    d0,1b
        bra.s   m1_item

m1_chunk_end:
        subq.b  #1,d5
        bne.s   m1_chunk
        bra.w   m1_done

| Next bit into X and C.
m1_bit: lsr.w   #1,d7
        bne.s   1f
        move.b  1(a0),d7                | X keeps the sentinel through
        ror.w   #8,d7                   | the rotate and the byte moves
        move.b  (a0),d7
        addq.l  #2,a0
        roxr.w  #1,d7
1:      rts

| D0.w = the next D1.w bits (1 to 16), the first one read in bit 0. Uses D2.
m1_bits:
        move.w  d1,d2
        subq.w  #1,d2
1:      bsr.s   m1_bit
        roxr.w  #1,d0
        dbra    d2,1b
        moveq   #16,d2
        sub.w   d1,d2
        lsr.w   d2,d0
        rts

| D0.w = one value coded with the table at A2: its class, then for a class
| c of 2 or more the c - 1 bits below the leading 1. Uses D1-D3.
m1_value:
        moveq   #0,d0                   | offset within the length
        moveq   #0,d1
        moveq   #0,d2                   | symbols of the shorter lengths
        moveq   #0,d3                   | the length in hand
1:      addq.w  #1,d3
        bsr.s   m1_bit
        addx.w  d0,d0
        move.b  0(a2,d3.w),d1
        cmp.w   d1,d0
        bcs.s   2f
        sub.w   d1,d0
        add.w   d1,d2
        bra.s   1b
2:      add.w   d2,d0
        move.b  16(a2,d0.w),d0          | the class
        cmp.w   #2,d0
        bcs.s   3f
        move.w  d0,d1
        subq.w  #1,d1
        bsr.s   m1_bits
        bset    d1,d0
3:      rts

| Reads a code table into the 48 bytes at A2: a 5-bit count n (16 when
| more), then n lengths of 4 bits; counts the codes per length and lists
| the symbols in code order (by length, then by symbol). Uses D0-D3, A4.
m1_table:
        moveq   #11,d0
        move.l  a2,a4
1:      clr.l   (a4)+
        dbra    d0,1b
        moveq   #5,d1
        bsr.s   m1_bits
        cmp.w   #16,d0
        bls.s   2f
        moveq   #16,d0
2:      move.w  d0,d3
        lea     32(a2),a4
        moveq   #4,d1
        bra.s   4f
3:      bsr.s   m1_bits
        move.b  d0,(a4)+
4:      dbra    d3,3b
        lea     16(a2),a4               | the symbols in code order
        moveq   #1,d1                   | the length in hand
5:      moveq   #0,d2                   | the symbol in hand
6:      cmp.b   32(a2,d2.w),d1
        bne.s   7f
        move.b  d2,(a4)+
        addq.b  #1,0(a2,d1.w)
7:      addq.w  #1,d2
        cmp.w   #16,d2
        bne.s   6b
        addq.w  #1,d1
        cmp.w   #16,d1
        bne.s   5b
        rts
