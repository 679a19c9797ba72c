/* The C test programs' view of their machine: a few lines of assembly per
   machine start the program, print and end it; arith.s gives the 32-bit
   multiply, divide and modulo that the compiler calls for (there is no C
   library: the programs call nothing else). */
#ifndef VELC_H
#define VELC_H

/* Prints the NUL-ended text. */
void machine_print(const char *text);

/* The machine's line ending. */
#ifdef VEL_MACHINE_ST
#define VEL_NEWLINE "\r\n"
#else
#define VEL_NEWLINE "\n"
#endif

/* The program: its result is the exit code (ST) or return code (Amiga). */
int program_main(void);

#endif
