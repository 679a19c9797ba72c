// Inputs for the packer's tests and a way to pack them with either match
// finder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_params.hpp"
#include "codec/memory_codec.hpp"

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, std::uint32_t seed);
// Words from a small vocabulary with punctuation and line breaks.
Bytes text_bytes(std::size_t n, std::uint32_t seed);
// Runs of random lengths (up to max_run) of a few byte values.
Bytes run_bytes(std::size_t n, std::uint32_t seed, std::size_t max_run);
// Bytes in which no pair of neighbours repeats within 65536 bytes (every pair
// of values once, over and over), drawing on the first `alphabet` values.
Bytes distinct_pairs(std::size_t n, unsigned alphabet = 256);
// Many distinct 3-byte strings behind one 2-byte prefix: long pair chains.
Bytes shared_prefix_bytes(std::size_t n, std::uint32_t seed);
// Records of a fixed size with a few changing fields, as in tables.
Bytes record_bytes(std::size_t n, std::uint32_t seed);
// A fill of period bytes that repeat (a random pattern) broken by one other
// byte after every gap + (0 to jitter) bytes; the breaking byte is random, or
// always the same when same_break (then whole stretches repeat).
Bytes periodic_fill_bytes(std::size_t n, std::uint32_t seed, std::size_t period, std::size_t gap, std::size_t jitter,
                          bool same_break);
// Pieces of all of the above, and copies of earlier pieces.
Bytes mixed_bytes(std::size_t n, std::uint32_t seed);

struct CorpusEntry {
    std::string name;
    Bytes data;
};
// A varied set of inputs, from a few bytes to several hundred chunks.
std::vector<CorpusEntry> pack_corpus();

// pack_memory with the plain reference match finder.
MemoryPackResult pack_memory_reference(const Bytes& input, const PackParams& params);
MemoryPackResult pack_memory_reference(const Bytes& input, const PackParams& params, std::uint32_t limit);

}  // namespace vel::test
