| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| ST_1.BIN, ST_1K.BIN, ST_1V.BIN, ST_1KV.BIN, ST_2.BIN, ST_2K.BIN, ST_2V.BIN
| and ST_2KV.BIN: the stubs of packed Atari ST programs (--defsym METHOD=1
| or 2, KEYED=1 for K, VERIFY=1 for V). Each is a whole ST program: its
| header, the code, and 18 bytes that the packer fills with the packed
| program's text, data, BSS and symbol lengths and its absolute flag.
|
| Contract.
| Entry: started by the system's loader at its text start A (even), in
|   user mode, with the basepage address at 4(SP); the text holds the code,
|   the 18 bytes (at A + N - 46) and the packed block (at A + N - 28); the
|   loader has given T bytes of BSS behind the text and not relocated it.
| Exit: the program's U unpacked bytes (text, data, symbols, fixups) at A,
|   relocated by its fixup list when its absolute flag is 0 (adding A); the
|   basepage's text, data and BSS starts and lengths those of the program
|   (data behind text, BSS behind data); every byte from the BSS start up to
|   the end of the stub's work memory 0; every register (SP too) as on
|   entry, and the code goes on at A.
| Memory: as the 68000 stubs (see mc68.s): with T = A + U + L + MARGIN, the
|   stream moves up to start at T - P rounded up to even when it lies lower,
|   in whole longwords; the decoder copy goes behind it and its work memory
|   (144 bytes for method 1, 512 more for V) behind the copy. The header's
|   text length field holds V = N - 14 - (MARGIN + 4 + C + W), so that the
|   packer's BSS length covers this: the stub may overwrite all of it.
| Stack: the entry stack, at most 120 bytes below the entry SP, which must
|   lie outside the memory above (TOS starts a program with SP at the top
|   of its TPA; an emulator's own loader may put it lower, into a large
|   program's memory, where the original program's data would meet it too).
| Caches: the stub tells a 68000 from a 68020 or later by a scaled index
|   (a 68000 ignores the scale). A 68000 (ST, STE) has no caches: no
|   system call. On a 68020 or 68030 (TT, Falcon, an accelerated ST) the
|   stub's own entry code may still sit in the instruction cache at the
|   addresses the program now holds: after the last write into the
|   program's memory, just before going on at A, it has XBIOS Supexec run
|   a routine (in the piece on the stack) that sets the CACR's clear bits
|   for both caches. A 68040 or 68060 (whose caches are cleared by cpusha,
|   not the CACR) is not handled.
| K: the key is the 16 bits after the flag bits (see mc68.s).
| V: the CRC-16 of the packed stream is checked before decoding, that of
|   the unpacked program after it; on a mismatch the program is never
|   started: the stub prints "PACKED DATA CRC ERROR" or "UNPACKED DATA CRC
|   ERROR" (Cconws) and ends with Pterm(255).
| Size: within the library's allowance (stub_limit below); always even.

        .include "stub_defs.i"
        .text
start:  .word   0x601A                  | the program header
        .long   vlength                 | text length: V
        .long   0,0,0,0,0               | data, BSS, symbols, reserved, flags
        .word   0xFFFF                  | absolute
text:   subq.l  #4,sp                   | room for the address to go on at
        movem.l d0-d7/a0-a6,-(sp)
        lea     text(pc),a1             | A
        move.l  a1,60(sp)
        lea     fields+20(pc),a0        | the 18 bytes (and 2 more) onto the
        moveq   #4,d0                   | stack before the image covers them
0:      move.l  -(a0),-(sp)
        dbra    d0,0b
        lea     hdr(pc),a0
        .include "mover.i"
| From here on the code runs in the copy, with D0 the packed stream's
| CRC-16 in the V stubs. Stack: U, the unpacked CRC, the packed CRC, the
| 18 bytes (and 2), the registers saved on entry, the address to go on at;
| then the loader's return address and the basepage.
    .ifdef VERIFY
        lea     bad_msg+2(pc),a4        | the message should it fail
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
        lea     bad_msg(pc),a4
        cmp.w   4(sp),d0
        beq.s   post
| Never starts the damaged program: says so and ends with code 255.
bad_crc:
        pea     (a4)
        move.w  #9,-(sp)                | Cconws
        trap    #1
        move.w  #255,-(sp)
        move.w  #0x4C,-(sp)             | Pterm
        trap    #1
        .include "crc16.i"
bad_msg:
        .asciz  "UNPACKED DATA CRC ERROR\r\n"
        .even
post:
    .endif
        move.l  a1,a2
        suba.l  (sp),a2                 | A
        move.l  96(sp),a3               | the basepage
        movem.l 8(sp),d0-d1             | text and data lengths
        lea     0(a2,d0.l),a4
        move.l  a4,0x10(a3)             | data start
        move.l  d0,0x0C(a3)
        move.l  d1,0x14(a3)
        adda.l  d1,a4
        move.l  a4,0x18(a3)             | BSS start
        move.l  16(sp),0x1C(a3)
        move.l  a4,a1                   | cleared from here on
        tst.w   24(sp)
        bne.s   2f
        move.l  a4,a5
        adda.l  20(sp),a5               | the fixups, behind the symbols
        move.l  a2,d2
        moveq   #3,d1                   | the first offset, a byte at a time
0:      lsl.l   #8,d0
        move.b  (a5)+,d0
        dbra    d1,0b
        tst.l   d0
        beq.s   2f                      | none
        adda.l  d0,a2
0:      add.l   d2,(a2)
1:      moveq   #0,d0
        move.b  (a5)+,d0
        beq.s   2f
        cmp.b   #1,d0
        bne.s   3f
        lea     254(a2),a2
        bra.s   1b
3:      adda.l  d0,a2
        bra.s   0b
2:      lea     decoder_end+WORK(pc),a2 | the end of the work memory
        lea     finish_end(pc),a3       | the last piece onto the stack, over
        lea     28(sp),sp               | the 28 bytes no longer wanted
        moveq   #finish_length/2-1,d0
0:      move.w  -(a3),-(sp)
        dbra    d0,0b                   | leaves D0.W = -1
        jmp     (sp)
| Runs on the stack: clears from the BSS start up to the end of the work
| memory, flushes the caches of a 68020 or 68030, then restores the
| registers and goes on at the text start.
finish: cmpa.l  a2,a1
        bcc.s   1f
        clr.b   (a1)+
        bra.s   finish
1:      .word   0x41F1,0x0201           | lea 1(a1,d0.w*2),a0: A1 on a 68000,
        pea     cache(pc)               | A1 - 1 on a CPU that scales
        move.w  #38,-(sp)               | Supexec
        cmpa.l  a1,a0
        beq.s   2f                      | a 68000: no caches, no XBIOS
        trap    #14                     | (changes D0-D2/A0-A2 at most)
2:      lea     finish_length+6(sp),sp
        movem.l (sp)+,d0-d7/a0-a6
        rts
| Run by Supexec in supervisor mode: clears both caches, keeping them on.
cache:  .word   0x4E7A,0x0002           | movec cacr,d0
        or.w    #0x0808,d0              | CD and CI
        .word   0x4E7B,0x0002           | movec d0,cacr
        rts
finish_end:
decoder_end:
fields: .long   0,0,0,0                 | text, data, BSS, symbol lengths
        .word   0xFFFF                  | absolute flag
hdr:
vlength = hdr - start - 14 - (MARGIN + 4 + decoder_end - decoder + WORK)
| What the build checks (stubs/m68k/build_m68k_stubs.sh): the length up to
| hdr against the library's allowance, evenness, and finish_length.
finish_length   = 50
    .if METHOD == 1
      .ifdef KEYED
        .ifdef VERIFY
stub_limit      = 794                   | ST_1KV.BIN
        .else
stub_limit      = 712                   | ST_1K.BIN
        .endif
      .else
        .ifdef VERIFY
stub_limit      = 782                   | ST_1V.BIN
        .else
stub_limit      = 700                   | ST_1.BIN
        .endif
      .endif
    .else
      .ifdef KEYED
        .ifdef VERIFY
stub_limit      = 786                   | ST_2KV.BIN
        .else
stub_limit      = 696                   | ST_2K.BIN
        .endif
      .else
        .ifdef VERIFY
stub_limit      = 732                   | ST_2V.BIN
        .else
stub_limit      = 642                   | ST_2.BIN
        .endif
      .endif
    .endif
