// Method 2: fixed bit codes for fast unpacking on small machines.
#pragma once

#include "codec/block_packer.hpp"

namespace vel {

// Codes the whole region chunk by chunk and finishes the stream.
void pack_method2(BlockPacker& packer, ChunkScanner& scanner);

// Sends the next n source bytes as single literals and runs of 12 to 72.
void put_literals_m2(BlockPacker& packer, std::uint32_t n);

// What the codes above take in the stream, in bits, raw bytes included: a
// match (length 2 only within 256 bytes), a single literal, a literal run of
// 12 to 72 bytes (a multiple of 4), and a chunk's end code.
std::uint32_t match_bits_m2(std::uint32_t length, std::uint32_t distance);
std::uint32_t single_literal_bits_m2();
std::uint32_t literal_run_bits_m2(std::uint32_t n);
std::uint32_t chunk_end_bits_m2();

}  // namespace vel
