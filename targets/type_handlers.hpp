// The packers and unpackers of the executable file types, one table entry per
// file type. The DATA type has none: its files are single packed blocks that
// the drivers hand to the codec directly.
#pragma once

#include <cstdint>

#include "targets/type_job.hpp"

namespace vel {

// A packer or unpacker: works from io.in to io.out, both at their starts, as
// the job says, and tells how it went.
using TypeWorker = TypeResult (*)(const TypeStreams& io, const TypeJob& job);
// Checks that the packed executable in io.out unpacks to what io.in holds;
// returns true when it does.
using TypeCheck = bool (*)(const TypeStreams& io, const TypeJob& job);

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
