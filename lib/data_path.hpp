// Data files in memory: one packed block, over the codec's parameters alone.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/job.hpp"

namespace vel::lib {

// Packs the bytes as a data file: already packed when they carry a stub of
// the library or begin with the packed-data magic; the stored form when
// forced and packing did not shrink them. The output is proven.
Worked pack_data(const Job& job, const std::vector<std::uint8_t>& input);

// Unpacks a packed data file (not packed without the magic); for verifying
// only the length and the checks are kept.
Worked unpack_data(const Job& job, const std::vector<std::uint8_t>& packed, bool verify);

}  // namespace vel::lib
