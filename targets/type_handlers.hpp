// The packers and unpackers of the executable file types, one table entry per
// file type. The DATA type has none: its files are single packed blocks that
// the drivers hand to the codec directly.
#pragma once

#include <cstdint>

namespace vel {

// A packer or unpacker: works from source_stream to dest_stream, both at
// their starts, and returns a status code.
using TypeWorker = int (*)();
// Checks that the packed executable in dest_stream unpacks to what
// source_stream holds; returns true when it does.
using TypeCheck = bool (*)();

struct TypeHandlers {
    TypeWorker pack = nullptr;
    TypeWorker unpack = nullptr;
    TypeCheck check = nullptr;
};

// Handlers of a file type; for PC the choice between EXE and COM is made by
// the file's first two bytes ("MZ" is an EXE).
TypeHandlers type_handlers(std::uint16_t file_type, bool is_exe);

// True when this build can pack and unpack the file type.
bool type_supported(std::uint16_t file_type);

}  // namespace vel
