// The C test programs (tests/m68k_programs/c) built for the Atari ST and the
// Amiga: compiled with the cross compiler for a plain 68000, freestanding,
// without its C library or libgcc (arith.s gives the 32-bit multiply and
// divide), joined with the machine's start-up layer into one relocatable
// object of .text, .data and .bss (read-only data with the data), then
// linked by link_st_program or link_amiga_program.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/m68k_machine.hpp"

namespace vel::test {

// True when m68k-linux-gnu-gcc and binutils for the 68000 are on the path.
bool m68k_c_compiler_available();

enum class CMachine { st, amiga };

struct CProgramOptions {
    // Defines VEL_BIG_TABLE: the program includes big_table.h, which must
    // then be among the files.
    bool big_table = false;
    // Files written beside the sources before compiling (name, contents).
    std::vector<std::pair<std::string, std::string>> files;
    // Links the compiler's own libgcc for the arithmetic instead of arith.s.
    bool with_libgcc = false;
};

// The relocatable object; empty, with the tools' messages in error, when a
// step failed.
Bytes build_c_object(CMachine machine, const CProgramOptions& options, std::string* error = nullptr);

// The ST program file (with its fixup list) and the Amiga hunk file (code,
// data and BSS hunks with RELOC32 among them).
Bytes build_st_c_program(const CProgramOptions& options, std::string* error = nullptr);
Bytes build_amiga_c_program(const CProgramOptions& options, std::string* error = nullptr);

}  // namespace vel::test
