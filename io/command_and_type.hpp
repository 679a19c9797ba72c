// The commands and the file types by their positions in the command letters
// "PUVACDELX" and the type letters "ADLMPS": what a run is asked to do, named
// below the command line so that the layers beneath can take them as
// parameters.
#pragma once

#include <cstdint>

namespace vel {

// Positions in "PUVACDELX".
enum Command : std::uint16_t {
    CMD_PACK = 0,
    CMD_UNPACK = 1,
    CMD_VERIFY = 2,
    CMD_ADD = 3,
    CMD_CREATE = 4,
    CMD_DELETE = 5,
    CMD_EXTRACT = 6,
    CMD_LIST = 7,
    CMD_EXTRACT_PATHS = 8,
};

// Positions in "ADLMPS".
enum FileType : std::uint16_t {
    TYPE_AMIGA = 0,
    TYPE_DATA = 1,
    TYPE_LYNX = 2,
    TYPE_68000 = 3,
    TYPE_PC = 4,
    TYPE_ST = 5,
};

}  // namespace vel
