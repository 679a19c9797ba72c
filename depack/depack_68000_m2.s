| Copyright the VELMORA developers. Zlib license (see LICENSE).
|
| vel_depack2: unpacks a VELMORA packed block of method 2 (or a stored
| block) on a plain 68000. GNU as syntax:
|   m68k-linux-gnu-as -m68000 --register-prefix-optional -I<this folder>
| with stub_defs.i and m2_decoder.i, the decoder of the method-2 stubs,
| beside this file.
|
| Call:    bsr or jsr vel_depack2 (or _vel_depack2), user or supervisor
|          mode; from C through vel_depack.h.
| In:      A0 = the packed block: its header (18 bytes, or 8 for a stored
|               block), then the packed stream; any address.
|          A1 = where the unpacked data goes; any address.
| Out:     D0.l = the unpacked length (bytes written from A1 up), or
|            -1: no packed block at A0, or one of method 1 (or 3),
|            -2: a keyed block (the key is not in a data block: vel p -k
|                blocks are not for this routine).
|          Every other register as on entry; the condition codes are those
|          of a tst.l d0.
| Stack:   32 bytes below the return address (the saved registers and
|          the decoder's 8).
| Size:    260 bytes (depack/build_depack.sh checks this figure and
|          that the code is position independent).
| Speed:   68000 instructions per unpacked byte, measured on the
|          emulated 68000 by bench/depack_bench.cpp (40000-byte inputs):
|          9.9 on text, 2.5 on runs, 4.7 on records, 6.4 on mixed data;
|          a stored block 3.0.
| Reads:   the header and the stream, not a byte beyond the stream's end;
|          writes only the unpacked bytes. The CRCs are not checked (the
|          host tool checks them when it packs).
| In place: the block may lie inside the output's memory when its
|          stream ends at or above A1 + U + L, U the
|          unpacked length (header bytes 4-7) and L the leeway.
|          Lay the block (header included) at A1 + U + L - P - 18
|          or higher, P the packed length (bytes 8-11), and the output
|          overtakes no byte not yet read. Header byte 16 holds the
|          leeway's low 8 bits, and the leeway is never more than P + 2:
|          L = b + 256 * ((P + 2 - b) / 256), b that byte, is always
|          enough, and is b itself while P + 2 - b < 256. A stored block
|          unpacks in place when its data lies at or above A1.

METHOD = 2
        .include "stub_defs.i"
        .text
        .globl  vel_depack2, _vel_depack2
vel_depack2:                             | the C compilers that prefix an
_vel_depack2:                            | underscore call this name
        movem.l d1-d2/d7/a0-a2,-(sp)
        .include "depack_68000_head.i"
        moveq   #-128,d7                | bit byte empty
        .include "m2_decoder.i"
m2_done:
depack_done:
        move.l  d2,d0
        movem.l (sp)+,d1-d2/d7/a0-a2
        tst.l   d0
        rts
vel_depack2_end:
