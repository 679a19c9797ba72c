| Copyright (c) 2026 the VELMORA developers; zlib license, see LICENSE.
| The decoder of the stub's method (METHOD), entered as m1_decoder.i or
| m2_decoder.i says (A3 = the code tables for method 1; the bit byte of
| method 2 is set empty here); both go on behind it.
    .if METHOD == 1
        .include "m1_decoder.i"
    .else
        moveq   #-128,d7                | bit byte empty
        .include "m2_decoder.i"
    .endif
m1_done:
m2_done:
