// Small files of every type for the library's tests: programs that the
// type's packer takes, built from deterministic bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vel/vel.hpp"

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

struct LibraryFile {
    std::string name;         // a file name for the program's run ("PROG.COM")
    char type_letter;         // its -f letter
    lib::FileType type;
    Bytes bytes;
};

// A DOS COM and EXE, an Amiga hunk file, an ST program, raw 68000 code and a
// Lynx record file, each of about size bytes, varied by seed.
std::vector<LibraryFile> library_programs(std::size_t size, std::uint32_t seed);

}  // namespace vel::test
