// The exact shortest parse of one method-2 chunk.
//
// Method 2's codes are fixed, so the bits of every choice are known before
// any choice is made, and the cheapest parse of a chunk is a shortest path:
// the nodes are the chunk's positions, the edges the ways to move on from
// one — a single literal (9 bits), a literal run of 12 to 72 bytes in steps
// of 4 (9 bits and the bytes), or a match of any length the finder offers
// there, priced by the length's code, its distance's high part and the raw
// bytes. The edges only go forward, so one pass in position order settles
// every node before it is left, and walking the chosen edges back from the
// chunk's end gives the parse.
//
// Literal edges that follow each other make one run of the item stream; the
// coder groups a run into singles and runs of 12 to 72 in a way that is
// never dearer than any sequence of those edges (the grouping is optimal:
// a test compares it against every other), so the path's price is what the
// coder writes. Two-byte matches exist only within 256 bytes, and the
// chunk's end code is the same for every parse.
//
// Matches stay inside their chunk, and a chunk covers at most the block
// size. The path is found over somewhat more bytes than a chunk takes, and
// the chunk ends after the path's last match within the block size: so a
// long match is never cut in two at a fixed place, and chunks stay as few
// as the format allows.
#pragma once

#include <cstdint>

#include "codec/best_matches.hpp"
#include "codec/parse_items.hpp"

namespace vel {

// The cheapest items for the n bytes whose matches are given, cut to a
// chunk of at most limit bytes (cut_chunk); bits, when given, receives the
// whole path's bits (end code not counted).
ChunkParse parse_chunk_m2(const ChunkMatches& matches, std::uint32_t n, std::uint32_t limit,
                          std::uint64_t* bits = nullptr);

}  // namespace vel
