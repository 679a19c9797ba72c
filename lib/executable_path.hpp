// The executable file types' packers and unpackers, reached from the library
// in this one place: the type's handlers over streams on memory, with a job
// made from the library's options.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/job.hpp"
#include "targets/type_job.hpp"

namespace vel::lib {

// Packs the program with its type's packer (a program that carries a stub
// of the library is packed already) and proves the output.
Worked pack_executable(const Job& job, const std::vector<std::uint8_t>& input);

// Unpacks the packed program with its type's unpacker; for verifying the
// bytes are not kept.
Worked unpack_executable(const Job& job, const std::vector<std::uint8_t>& packed, bool verify);

// The same steps with the handlers' job given whole, as the command line
// makes it from its settings (the proof unpacks with the same job).
Worked pack_executable_with(std::uint16_t file_type, const TypeJob& type_job, bool force,
                            const std::vector<std::uint8_t>& input);
Worked unpack_executable_with(std::uint16_t file_type, const TypeJob& type_job,
                              const std::vector<std::uint8_t>& packed, bool verify);

}  // namespace vel::lib
