// What a packed block must be for the stubs to unpack it on the machine.
#pragma once

#include <cstdint>

#include "codec/block_packer.hpp"

namespace vel {

// The stubs place the stream by the header's leeway byte alone, and a
// method-1 stub decodes as many chunks as the header's count byte says (0
// standing for 256): a block beyond either would be unpacked wrong, so the
// packers refuse it ("CAN'T PACK").
inline constexpr std::uint32_t kLargestStubLeeway = 0xFF;
inline constexpr std::uint32_t kMostMethod1StubChunks = 256;

inline bool stub_takes_block(const PackResult& r, int method) {
    return r.leeway <= kLargestStubLeeway && (method != 1 || r.chunk_count <= kMostMethod1StubChunks);
}

}  // namespace vel
