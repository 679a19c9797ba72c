// Packing and unpacking of byte buffers, over the same code the commands use.
// Used by the tests, the fuzzers, the benchmarks and the stub library builder.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec_params.hpp"

namespace vel {

struct MemoryPackResult {
    std::vector<std::uint8_t> block;  // header and stream; empty when the input is 18 bytes or less
    std::uint32_t packed_size = 0;    // as pack_block reports it
    std::uint32_t leeway = 0;         // the full leeway value
};

// Packs the whole input as one block with an in-memory item stream. The limit
// defaults to the input's length, as every caller of the packer passes it.
MemoryPackResult pack_memory(const std::vector<std::uint8_t>& input, const PackParams& params);
MemoryPackResult pack_memory(const std::vector<std::uint8_t>& input, const PackParams& params,
                             std::uint32_t limit);

struct MemoryUnpackResult {
    int status = 0;                    // 0, 5, 6, 11 or 12
    std::vector<std::uint8_t> output;  // what the block unpacked to
    std::uint32_t packed_size = 0;     // bytes the block takes
};

// Unpacks the block at the start of the bytes.
MemoryUnpackResult unpack_memory(const std::vector<std::uint8_t>& block, const UnpackParams& params);

}  // namespace vel
