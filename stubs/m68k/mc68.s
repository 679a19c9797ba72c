| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| MC68_1.BIN, MC68_1K.BIN, MC68_1V.BIN, MC68_1KV.BIN, MC68_2.BIN, MC68_2K.BIN,
| MC68_2V.BIN and MC68_2KV.BIN: the stubs of packed raw 68000 code
| (--defsym METHOD=1 or 2, KEYED=1 for K, VERIFY=1 for V).
|
| Contract.
| Entry: called (jsr) at its first byte, which lies at an even address A, in
|   user or supervisor mode; the packed block (18-byte header, then the
|   packed stream of P bytes) lies directly behind the stub, at A + N; the
|   header gives the unpacked length U and the leeway byte L; the stub's
|   last 4 bytes (at A + N - 4) hold the exec address offset X.
| Exit: jumps to A + X with every register (D0-D7, A0-A7, and so the return
|   address on the stack) as it was on entry and the code's U bytes at A.
| Memory: with T = A + U + L + MARGIN, the packed stream must start no lower
|   than S = T - P rounded up to even; when it lies lower (at A + N + 18) it
|   is moved up to start at S, in whole longwords (the P bytes rounded up to
|   a multiple of 4, so up to 3 bytes beyond it are read and moved too),
|   last longword first. The decoder is copied behind those longwords and
|   runs there, with its work memory (144 bytes for method 1, 512 more for
|   V) behind the copy. So the stub uses the memory from A up to
|   max(S, A + N + 18) + P rounded up to a multiple of 4, + C + W, where C is
|   the length of the copy (decoder_end - decoder) and W the work memory;
|   it may overwrite all of it. Afterwards every byte from A + U up to
|   the copy's last 16 bytes (the code that clears them, restores the
|   registers and jumps) is 0. Stack: at most 96 bytes below the entry SP.
| Caches: the stub writes code (its decoder copy, then the program) and
|   makes no cache flush of its own: raw code has no system to ask. On a
|   CPU with an instruction cache the caller must run it with that cache
|   off or flush it.
| K: the key is the 16 bits after the flag bits (none when the key flag is
|   0); literals are XORed with its low byte and the key is rotated right
|   once after every literal run (method 1) or single literal and literal
|   run (method 2).
| V: the CRC-16 of the packed stream is checked before decoding, that of
|   the unpacked code after it; on a mismatch the stub never enters the
|   code: it returns to its caller (rts) with D0 = -1 and every other
|   register as on entry. The memory described above may have been
|   overwritten by then.
| Size: within the library's allowance (stub_limit below); always even.

        .include "stub_defs.i"
        .text
start:  subq.l  #4,sp                   | room for the address to go on at
        movem.l d0-d7/a0-a6,-(sp)
        lea     start(pc),a1            | A
        lea     hdr(pc),a0
        move.l  a1,d0
        add.l   exec_offset(pc),d0
        move.l  d0,60(sp)
        .include "mover.i"
| From here on the code runs in the copy, with D0 the packed stream's
| CRC-16 in the V stubs. Stack: U, the unpacked CRC, the packed CRC, the
| registers saved on entry, the address to go on at.
    .ifdef VERIFY
        cmp.w   6(sp),d0
        bne.w   bad_crc
    .endif
        lea     decoder_end+CRC_TABLE(pc),a3
        .include "method_decoder.i"
    .ifdef VERIFY
        move.l  (sp),d1
        move.l  a1,a2
        suba.l  d1,a2
        bsr.w   crc_bytes
        cmp.w   4(sp),d0
        beq.s   wipe
bad_crc:
        addq.l  #8,sp
        movem.l (sp)+,d0-d7/a0-a6
        addq.l  #4,sp
        moveq   #-1,d0
        rts
        .include "crc16.i"
wipe:
    .endif
        lea     finish(pc),a2
| The copy's last 16 bytes: clears from the image's end up to here, then
| restores the registers and goes on in the code.
finish:   cmpa.l  a2,a1
        bcc.s   1f
        clr.b   (a1)+
        bra.s   finish
1:      addq.l  #8,sp
        movem.l (sp)+,d0-d7/a0-a6
        rts
finish_end:
decoder_end:
exec_offset:
        .long   0
hdr:
| What the build checks (stubs/m68k/build_m68k_stubs.sh): the length up to
| hdr against the library's allowance, evenness, and finish_length.
finish_length   = 16
    .if METHOD == 1
      .ifdef KEYED
        .ifdef VERIFY
stub_limit      = 656                   | MC68_1KV.BIN
        .else
stub_limit      = 574                   | MC68_1K.BIN
        .endif
      .else
        .ifdef VERIFY
stub_limit      = 644                   | MC68_1V.BIN
        .else
stub_limit      = 562                   | MC68_1.BIN
        .endif
      .endif
    .else
      .ifdef KEYED
        .ifdef VERIFY
stub_limit      = 648                   | MC68_2KV.BIN
        .else
stub_limit      = 558                   | MC68_2K.BIN
        .endif
      .else
        .ifdef VERIFY
stub_limit      = 594                   | MC68_2V.BIN
        .else
stub_limit      = 504                   | MC68_2.BIN
        .endif
      .endif
    .endif
