// What a file's first bytes say it is: a program of a type that has a stub
// (DOS EXE, Amiga load file, ST program), or an MZ file that only fronts a
// program of a newer format. The pack command says so when a file is packed
// as something it is not.
#pragma once

#include <cstdint>
#include <string>

#include "io/stream.hpp"

namespace vel {

// The -f letter of the type whose program the stream starts like ('p' for
// "MZ", 'a' for an Amiga hunk header, 's' for an ST program header), or 0.
char program_type_letter(Stream& s);

// The format of the program an MZ file's header points to ("PE", "NE", "LE"
// or "LX"), or empty when it is a plain DOS program or no MZ file. Such a
// file's DOS part is only a stub of its own.
std::string newer_program_format(Stream& s);

// The notice the pack command gives for a file of the run's type that it
// packed (status below 3) or refused: for a file packed as data that starts
// like a program, which -f packs it as one; for a PC file that fronts a
// newer program, why it was refused. Empty when there is nothing to say.
// The stream's position is kept.
std::string pack_notice(Stream& s, std::uint16_t file_type, int status);

}  // namespace vel
