| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| AM_1.BIN, AM_1K.BIN, AM_1V.BIN, AM_1KV.BIN, AM_2.BIN, AM_2K.BIN, AM_2V.BIN
| and AM_2KV.BIN: the stubs of packed Amiga load files (--defsym METHOD=1
| or 2, KEYED=1 for K, VERIFY=1 for V). Each is one code hunk as the load
| file holds it: the id 0x3E9, the code's size in longwords, the code and
| the end id 0x3F2. The packer makes it the file's first hunk.
|
| Contract.
| Entry: the system's loader has loaded the file and enters the stub's
|   segment at its first byte as a subroutine (return address at (SP),
|   D0/A0 the argument line, all other registers whatever the shell left),
|   user or supervisor mode. The longword before the first byte is the
|   BPTR link to the next segment; every segment is a size longword (its
|   bytes, these 8 included), the link, then the hunk's bytes at +8; the
|   loader has relocated the stored hunks, cleared the BSS hunks and every
|   byte past a hunk's data up to its segment's end.
| Packed hunks: a segment of at least 26 bytes of data whose data begin
|   with S, T (two longwords) and a packed header of this stub's method
|   ("QZV", low two bits of the method byte) is unpacked in place. The
|   packed stream (P bytes, at +26) is first moved up, last word first, in
|   whole words (so one byte past an odd stream is moved too), to end at
|   the segment's end (the packer gives the segment memory for that: see
|   the in-place tests); the output then grows from the data start D and
|   never overtakes the stream's unread bytes. The unpacked block is the
|   hunk's S data bytes and its relocation blocks (0x3EC, groups of a count
|   n, a hunk number h counting the hunks without the stub, n offsets; a
|   count of 0 ends a block): each offset's longword gets the data start of
|   the segment h + 1 places after the stub's own added. Then every byte
|   from D + S to the segment's end is 0, as the loader leaves a hunk. All
|   other segments are passed over.
| Exit: once every segment is done, and when exec's version (the word at
|   20 of ExecBase, whose address is at 4) is 37 or more, CacheClearU; then
|   every register (SP too) as on entry and the code goes on at the first
|   byte of the segment after the stub's own, as the loader would have
|   entered the program.
| Memory: writes only the packed segments and the stack. Stack: the code
|   tables of method 1 (144 bytes), the CRC table of V (512 bytes) and at
|   most 96 bytes more below the entry SP.
| Caches: written code reaches a 68020 or later's caches by CacheClearU on
|   exec 37 and later; older systems have no such call (and no 68020
|   caches switched on by the system).
| K: the key is the 16 bits after the flag bits (see mc68.s).
| V: the CRC-16 of the packed stream is checked before decoding, that of
|   the unpacked block after it; on a mismatch the program is never
|   started: the stub returns to the shell with D0 = 20 (fail) and every
|   other register as on entry, and prints nothing (the shell reports the
|   code). Segments done before it stay unpacked.
| Size: within the library's allowance (stub_limit below); always even.

        .include "stub_defs.i"

| The stack frame below the registers saved on entry: the method-1 code
| tables, the CRC table, then the hunk's S and both of its CRCs.
TABLES_AT       = 0
CRC_AT          = TABLES
HUNK_S          = WORK
HUNK_CRCS       = WORK + 4
FRAME           = WORK + 8
EXEC_VERSION    = 20                    | in ExecBase
CACHE_CLEAR_U   = -636                  | exec 37 and later

        .text
start:  .long   0x3E9                   | the code hunk
        .long   (code_end-entry)/4
entry:  subq.l  #4,sp                   | room for the address to go on at
        movem.l d0-d7/a0-a6,-(sp)
        lea     -FRAME(sp),sp
    .ifdef VERIFY
        lea     CRC_AT(sp),a5           | the CRC table
        bsr.w   crc_make
    .endif
        lea     entry(pc),a6
        move.l  -4(a6),d0               | the link to the program's first
        lsl.l   #2,d0                   | segment
        addq.l  #4,d0
        move.l  d0,FRAME+60(sp)         | its first byte: go on there

| A6 walks the segments: the data start of the one in hand (its link at
| -4, its size at -8).
next:   move.l  -4(a6),d0
        beq.w   done
        lsl.l   #2,d0
        addq.l  #4,d0
        move.l  d0,a6
        moveq   #8+8+HDR_SIZE,d0        | too short for S, T and a header
        cmp.l   -8(a6),d0
        bhi.s   next
        cmp.l   #0x515A5600+METHOD,8(a6) | "QZV" and this method
        bne.s   next
        move.l  a6,a1                   | D: the output goes here
        lea     8(a1),a0                | the header
        move.l  (a1),HUNK_S(sp)
    .ifdef VERIFY
        move.l  HDR_UCRC(a0),HUNK_CRCS(sp)
    .endif
        move.l  HDR_PACKED(a0),d3       | P
    .if METHOD == 1
        move.b  HDR_CHUNKS(a0),d5
    .endif
        lea     HDR_SIZE(a0),a0         | the stream
        moveq   #1,d0
        add.l   d3,d0
        lsr.l   #1,d0                   | its whole words
        lea     -8(a6),a2
        adda.l  (a2),a2                 | the segment's end
        lea     0(a0,d0.l),a3
        adda.l  d0,a3                   | the words' end
        bra.s   1f
0:      move.w  -(a3),-(a2)             | up to the end, last word first
1:      subq.l  #1,d0
        bcc.s   0b
        move.l  a2,a0
    .ifdef VERIFY
        move.l  a0,a2
        move.l  d3,d1
        bsr.w   crc_bytes
        cmp.w   HUNK_CRCS+2(sp),d0
        bne.w   bad_crc
    .endif
    .if METHOD == 1
        lea     TABLES_AT(sp),a3
    .endif
        .include "method_decoder.i"
        move.l  a6,a3                   | D; the block ends at A1
    .ifdef VERIFY
        move.l  a3,a2
        move.l  a1,d1
        sub.l   a3,d1
        bsr.w   crc_bytes
        cmp.w   HUNK_CRCS(sp),d0
        bne.w   bad_crc
    .endif
        move.l  a3,a0
        adda.l  HUNK_S(sp),a0           | the relocation blocks
        bra.s   4f
3:      addq.l  #4,a0                   | a block's id
5:      move.l  (a0)+,d1                | a group: n offsets
        beq.s   4f
        move.l  (a0)+,d0                | into hunk h
        lea     entry-4(pc),a2
6:      move.l  (a2),d2                 | h + 1 segments on
        lsl.l   #2,d2
        move.l  d2,a2
        dbra    d0,6b
        addq.l  #4,a2                   | its data start
        move.l  a2,d2
        bra.s   8f
7:      move.l  (a0)+,d0
        add.l   d2,0(a3,d0.l)
8:      subq.l  #1,d1
        bcc.s   7b
        bra.s   5b
4:      cmpa.l  a1,a0
        bcs.s   3b
        adda.l  HUNK_S(sp),a3           | from the data's end to the
        lea     -8(a6),a2               | segment's end: relocation blocks
        adda.l  (a2),a2                 | and stream gone, as the loader
        bra.s   1f                      | leaves a hunk
0:      clr.l   (a3)+
1:      cmpa.l  a2,a3
        bcs.s   0b
        bra.w   next

done:   move.l  4.w,a6
        cmp.w   #37,EXEC_VERSION(a6)
        bcs.s   1f
        jsr     CACHE_CLEAR_U(a6)
1:      lea     FRAME(sp),sp
        movem.l (sp)+,d0-d7/a0-a6
        rts

    .ifdef VERIFY
| Never starts the damaged program: back to the shell with code 20.
bad_crc:
        lea     FRAME(sp),sp
        movem.l (sp)+,d0-d7/a0-a6
        addq.l  #4,sp
        moveq   #20,d0
        rts
        .include "crc16.i"
    .endif
        .balign 4,0
code_end:
        .long   0x3F2
hdr:
| What the build checks (stubs/m68k/build_m68k_stubs.sh): the length up to
| hdr against the library's allowance and evenness.
    .if METHOD == 1
      .ifdef KEYED
        .ifdef VERIFY
stub_limit      = 688                   | AM_1KV.BIN
        .else
stub_limit      = 596                   | AM_1K.BIN
        .endif
      .else
        .ifdef VERIFY
stub_limit      = 676                   | AM_1V.BIN
        .else
stub_limit      = 584                   | AM_1.BIN
        .endif
      .endif
    .else
      .ifdef KEYED
        .ifdef VERIFY
stub_limit      = 624                   | AM_2KV.BIN
        .else
stub_limit      = 528                   | AM_2K.BIN
        .endif
      .else
        .ifdef VERIFY
stub_limit      = 588                   | AM_2V.BIN
        .else
stub_limit      = 496                   | AM_2.BIN
        .endif
      .endif
    .endif
