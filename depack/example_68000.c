/* Copyright the VELMORA developers. Zlib license (see LICENSE).
 *
 * example_68000.c: a level kept packed in the program, unpacked when it is
 * needed. The level was packed on the host with
 *   vel p -m2 LEVEL.MAP
 * and linked in as the bytes level_packed (for example with .incbin in an
 * assembly file); level_size is its unpacked length, which the block's
 * header also holds at bytes 4 to 7.
 */
#include "vel_depack.h"

extern const unsigned char level_packed[];
extern const unsigned long level_size;

static unsigned char level[8192];

/* Unpacks the level and gives back its number of walls ('#' tiles), or a
 * negative value when it would not unpack. */
long load_level(void)
{
    long n, walls = 0;
    if (level_size > sizeof level)
        return -3;
    n = vel_depack2(level_packed, level);
    if (n < 0)
        return n; /* -1: not a method-2 block, -2: keyed */
    while (n > 0)
        walls += level[--n] == '#';
    return walls;
}
