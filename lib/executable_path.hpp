// The executable file types' packers and unpackers, reached from the library
// in this one place.
//
// Today those packers still work over the process-wide run settings, stream
// slots and stub buffer. So these functions serialise the calls: each holds
// the global path's lock alone, sets the records for its job, runs the type's
// handler over streams on memory and puts the records back as they were.
// The data path takes the same lock shared, since the stream helpers name a
// failing stream by looking into the slots and the already-packed test reads
// the stub buffer. When the types take streams and a job description, these
// bodies call them directly and the lock goes.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "lib/job.hpp"

namespace vel::lib {

// Held exclusively while the process-wide records are in use, shared by the
// calls that only read them.
std::shared_mutex& global_path_lock();

// Packs the program with its type's packer (a program that carries a stub
// of the library is packed already) and proves the output.
Worked pack_executable(const Job& job, const std::vector<std::uint8_t>& input);

// Unpacks the packed program with its type's unpacker; for verifying the
// bytes are not kept.
Worked unpack_executable(const Job& job, const std::vector<std::uint8_t>& packed, bool verify);

}  // namespace vel::lib
