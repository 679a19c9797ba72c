| Copyright the VELMORA developers. Zlib license (see LICENSE).
|
| vel_depack1: unpacks a VELMORA packed block of method 1 (or a stored
| block) on a plain 68000. GNU as syntax:
|   m68k-linux-gnu-as -m68000 --register-prefix-optional -I<this folder>
| with stub_defs.i and m1_decoder.i, the decoder of the method-1 stubs,
| beside this file.
|
| Call:    bsr or jsr vel_depack1 (or _vel_depack1), user or supervisor
|          mode; from C through vel_depack.h.
| In:      A0 = the packed block: its header (18 bytes, or 8 for a stored
|               block), then the packed stream; any address.
|          A1 = where the unpacked data goes; any address.
| Out:     D0.l = the unpacked length (bytes written from A1 up), or
|            -1: no packed block at A0, or one of method 2 (or 3),
|            -2: a keyed block (the key is not in a data block: vel p -k
|                blocks are not for this routine),
|            -3: a block of more than 3145728 bytes (256 chunks of 12288:
|                the header counts chunks in one byte).
|          Every other register as on entry; the condition codes are those
|          of a tst.l d0.
| Stack:   208 bytes below the return address: the saved registers and
|          the result, the three code tables of the chunk in hand (144
|          bytes) and the decoder's 12.
| Size:    388 bytes (depack/build_depack.sh checks this figure and
|          that the code is position independent).
| Speed:   68000 instructions per unpacked byte, measured on the
|          emulated 68000 by bench/depack_bench.cpp (40000-byte inputs):
|          27.1 on text, 4.0 on runs, 13.0 on records, 14.3 on mixed data;
|          a stored block 3.0.
| Reads:   the header and the stream, and at most 1 byte beyond the
|          stream's end (the unwritten second byte of a last bit word,
|          whose value changes nothing); writes only the unpacked bytes. The CRCs are
|          not checked (the host tool checks them when it packs).
| In place: the block may lie inside the output's memory when its
|          stream ends at or above A1 + U + L + 2, U the
|          unpacked length (header bytes 4-7) and L the leeway;
|          the 2 bytes cover the bit words, which are taken whole.
|          Lay the block (header included) at A1 + U + L + 2 - P - 18
|          or higher, P the packed length (bytes 8-11), and the output
|          overtakes no byte not yet read. Header byte 16 holds the
|          leeway's low 8 bits, and the leeway is never more than P + 2:
|          L = b + 256 * ((P + 2 - b) / 256), b that byte, is always
|          enough, and is b itself while P + 2 - b < 256. A stored block
|          unpacks in place when its data lies at or above A1.

METHOD = 1
        .include "stub_defs.i"
        .text
        .globl  vel_depack1, _vel_depack1
vel_depack1:                             | the C compilers that prefix an
_vel_depack1:                            | underscore call this name
        movem.l d1-d7/a0-a4,-(sp)
        .include "depack_68000_head.i"
        moveq   #0,d5
        move.b  HDR_CHUNKS-HDR_SIZE(a0),d5
        move.l  d2,-(sp)                | the result: the decoder takes D2
        lea     -TABLES(sp),sp
        move.l  sp,a3
        .include "m1_decoder.i"
m1_done:
        lea     TABLES(sp),sp
        move.l  (sp)+,d2
depack_done:
        move.l  d2,d0
        movem.l (sp)+,d1-d7/a0-a4
        tst.l   d0
        rts
vel_depack1_end:
