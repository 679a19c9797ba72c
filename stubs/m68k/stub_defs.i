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
