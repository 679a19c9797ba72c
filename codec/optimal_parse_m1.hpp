// The iterated cost-model parse of one method-1 chunk.
//
// Method 1 sends three Huffman tables at the head of every chunk, built from
// the chunk's own items, so the price of a choice depends on all the other
// choices of the chunk. The parse therefore goes round: it assumes a code
// length for every value class, finds the parse that is cheapest under those
// lengths, builds the chunk's tables from that parse exactly as the coder
// will, prices the parse with the real tables, and starts again with the new
// lengths — until a round lowers the real price by less than a twentieth of
// a percent (or six rounds have run: later rounds gain next to nothing). The
// best round's parse is the one sent. Classes that the last round did not use are priced a little
// above its longest code, so that the next round may still try them. The
// first chunk starts from a plain guess, every later chunk from the lengths
// its predecessor ended with.
//
// One round is a shortest path under the assumed lengths. What makes it more
// than a walk over edges is the literal run: its length is sent once per
// item, so the price of a literal depends on how long its run gets. The
// path is kept in two kinds of node: "a match ends here" (or the chunk
// starts here) and "a match may start here". A run of r bytes from the
// first kind at q to the second kind at p costs the run-length code of r
// plus 8r; the run-length code depends only on r's value class, and the
// classes cover the ranges 0, 1, 2-3, 4-7, ... So for each class the
// cheapest q is the minimum of (cost at q - 8q) over a sliding range of q,
// which a monotone queue per class keeps in constant time per position.
// Matches lead from the second kind at p to the first kind at p + length
// with the distance's and the length's codes and their extra bits; every
// length the finder offers is tried. The chunk's last item is a run that
// ends at the chunk's end. Two-byte matches exist only within 256 bytes.
//
// Chunks stay as long as the block size allows (each costs its tables and
// item count), and matches stay inside their chunk: each round's path runs
// somewhat past the block size and the chunk ends after its last match
// within it. Rounds whose chunks cover different lengths are compared by
// their bits per byte.
#pragma once

#include <cstdint>

#include "codec/best_matches.hpp"
#include "codec/parse_items.hpp"

namespace vel {

// An assumed code length for every value class of the three tables.
struct M1CostModel {
    std::uint8_t run[16];
    std::uint8_t distance[16];
    std::uint8_t length[16];

    static M1CostModel guess();
};

// The cheapest items found for the n bytes whose matches are given, cut to
// a chunk of at most limit bytes (cut_chunk). model is where the rounds
// start; it is left with the lengths of the parse returned. bits, when
// given, receives the chunk's bits with the real tables (tables and item
// count included).
ChunkParse parse_chunk_m1(const ChunkMatches& matches, std::uint32_t n, std::uint32_t limit,
                          M1CostModel& model, std::uint64_t* bits = nullptr);

// The bits a chunk of these items takes with the tables the coder builds
// for it, tables and item count included; fills model with those lengths
// (unused classes priced as parse_chunk_m1 prices them).
std::uint64_t chunk_bits_m1(const ChunkParse& items, M1CostModel* model = nullptr);

}  // namespace vel
