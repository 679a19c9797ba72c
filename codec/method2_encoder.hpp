// Method 2: fixed bit codes for fast unpacking on small machines.
#pragma once

#include "codec/block_packer.hpp"

namespace vel {

// Codes the whole region chunk by chunk and finishes the stream.
void pack_method2(BlockPacker& packer, ChunkScanner& scanner);

// Sends the next n source bytes as single literals and runs of 12 to 72.
void put_literals_m2(BlockPacker& packer, std::uint32_t n);

}  // namespace vel
