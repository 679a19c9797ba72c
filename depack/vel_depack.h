/* Copyright the VELMORA developers. Zlib license (see LICENSE).
 *
 * vel_depack.h: the depack routines of this folder, called from C on the
 * 68000. Each routine unpacks one packed block (as "vel p" writes a data
 * file: method 1 or 2, or stored) from packed to dest and gives back the
 * unpacked length, or
 *   -1  when packed holds no block of the routine's method,
 *   -2  when the block is keyed (packed with -k: the key is not in it),
 *   -3  (method 1) when it unpacks to more than 3145728 bytes.
 * Assemble the routine with GNU as for the 68000 and link its object with
 * the program:
 *   m68k-linux-gnu-as -m68000 --register-prefix-optional -I. \
 *       -o depack_68000_m2.o depack_68000_m2.s
 * (or take its bytes, "objcopy -O binary", into the program: the code is
 * position independent and begins with the routine's entry).
 *
 * The routines take A0 = packed and A1 = dest, give D0, and keep every
 * other register, so they suit any calling convention through a wrapper:
 *   gcc for the 68000: the inline wrappers below call the routines with
 *     the registers loaded (the tests build example_68000.c with them);
 *   vbcc: the prototypes below put the arguments in A0 and A1 (__reg);
 *   other compilers: a few lines of assembly that load A0 and A1 from the
 *     stack and jsr the routine.
 * The symbols are vel_depack1 and vel_depack2, and the same with a leading
 * underscore for the compilers that add one.
 *
 * On the 8086 the routines are called from assembly (near call, DS:SI =
 * packed, ES:DI = dest, result in DX:AX, CF set on an error); see
 * example_8086.asm. Their contracts and the room an in-place unpack needs
 * stand atop each routine's source.
 */
#ifndef VEL_DEPACK_H
#define VEL_DEPACK_H

#if defined(__VBCC__)

long vel_depack1(__reg("a0") const void *packed, __reg("a1") void *dest);
long vel_depack2(__reg("a0") const void *packed, __reg("a1") void *dest);

#elif defined(__GNUC__) && defined(__m68k__)

/* The routines keep A0, A1 and every register but D0; they read the packed
 * block and write dest (hence "memory"). */
#define VEL_DEPACK_CALL(routine, packed, dest)                                  \
    register long vel_d0_ __asm__("d0");                                        \
    register const void *vel_a0_ __asm__("a0") = (packed);                      \
    register void *vel_a1_ __asm__("a1") = (dest);                              \
    __asm__ volatile("jsr " routine                                             \
                     : "=r"(vel_d0_)                                            \
                     : "r"(vel_a0_), "r"(vel_a1_)                               \
                     : "cc", "memory");                                         \
    return vel_d0_

static inline __attribute__((always_inline)) long vel_depack1(const void *packed, void *dest)
{
    VEL_DEPACK_CALL("_vel_depack1", packed, dest);
}

static inline __attribute__((always_inline)) long vel_depack2(const void *packed, void *dest)
{
    VEL_DEPACK_CALL("_vel_depack2", packed, dest);
}

#undef VEL_DEPACK_CALL

#endif

#endif /* VEL_DEPACK_H */
