// Method 1: per chunk, Huffman code lengths for literal-run lengths, distances
// and match lengths built from the chunk's counts, then the items.
#pragma once

#include "codec/block_packer.hpp"
#include "codec/huffman_codes.hpp"

namespace vel {

// Codes the whole region chunk by chunk and finishes the stream.
void pack_method1(BlockPacker& packer, ChunkScanner& scanner);

// Gives every class with a nonzero count a code length, then its code.
void build_code_lengths(CodeTable& table, int count);

// The entry with the smallest nonzero count (lowest index among equals) and
// the next smallest; false when fewer than two counts are nonzero.
bool find_two_smallest(const CodeTable& table, int count, int& smallest, int& second);

// Sends a table's code lengths: a 5-bit count, then 4 bits per class.
void write_code_table(BlockPacker& packer, const CodeTable& table, int count);

// Sends v with the table's code for its class and then its low bits.
void put_value(BlockPacker& packer, std::uint32_t v, const CodeTable& table);

}  // namespace vel
