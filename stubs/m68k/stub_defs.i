| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| Definitions shared by the 68000 stubs. Assembled with -m68000 and one of
| --defsym METHOD=1 or METHOD=2, and KEYED=1 and VERIFY=1 as the variant
| asks.

HDR_UNPACKED    = 4                     | the packed header's fields
HDR_PACKED      = 8
HDR_UCRC        = 12
HDR_PCRC        = 14
HDR_LEEWAY      = 16
HDR_CHUNKS      = 17
HDR_SIZE        = 18

| Bytes beyond the header's leeway that the output must keep from the
| packed bytes not yet read, in the order these decoders read them (see the
| in-place tests): a method-1 bit word is taken whole when its first bit is
| wanted, up to 2 bytes before the leeway counts it.
    .if METHOD == 1
MARGIN          = 2
TABLES          = 144                   | three code tables
    .else
MARGIN          = 0
TABLES          = 0
    .endif
    .ifdef VERIFY
CRC_TABLE       = 512
    .else
CRC_TABLE       = 0
    .endif
WORK            = CRC_TABLE + TABLES

| Copies D0.W + 1 literal bytes from A0 to A1 (a dbra loop whose local label
| is LABEL); the keyed stubs XOR them with the key's low byte (D6) and then
| rotate the key once. Uses D1 in the keyed stubs.
    .macro literals label
\label:
    .ifdef KEYED
        move.b  (a0)+,d1
        eor.b   d6,d1
        move.b  d1,(a1)+
    .else
        move.b  (a0)+,(a1)+
    .endif
        dbra    d0,\label\()b
    .ifdef KEYED
        ror.w   #1,d6
    .endif
    .endm
