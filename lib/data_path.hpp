// Data files in memory: one packed block, over the codec's parameters alone.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec_params.hpp"
#include "lib/job.hpp"

namespace vel::lib {

// Packs the bytes as a data file: already packed when they carry a stub of
// the library or begin with the packed-data magic; the stored form when
// forced and packing did not shrink them. The output is proven.
Worked pack_data(const Job& job, const std::vector<std::uint8_t>& input);

// Unpacks a packed data file (not packed without the magic); for verifying
// only the length and the checks are kept.
Worked unpack_data(const Job& job, const std::vector<std::uint8_t>& packed, bool verify);

// The same steps with the codec's parameters given whole, as the command
// line makes them from its settings: pack for packing, proof for unpacking
// the output again, params for unpacking.
Worked pack_data_with(const PackParams& pack, const UnpackParams& proof, bool force,
                      const std::vector<std::uint8_t>& input);
Worked unpack_data_with(const UnpackParams& params, const std::vector<std::uint8_t>& packed, bool verify);

}  // namespace vel::lib
