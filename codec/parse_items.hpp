// One chunk's parse as the best-packing mode hands it to the coders: items
// of a literal run and a match, the last one without a match.
#pragma once

#include <cstdint>
#include <vector>

namespace vel {

struct ParseItem {
    std::uint32_t run = 0;       // literal bytes before the match
    std::uint32_t length = 0;    // match length; 0 in the chunk's last item
    std::uint32_t distance = 0;
};

using ChunkParse = std::vector<ParseItem>;

// The part of a parse of more bytes than a chunk may cover that makes the
// chunk: items up to the last match that ends within limit bytes, then the
// literals that follow it within the limit as the last item. A match that
// would cross the limit is left to the next chunk, which finds it again —
// unless it is the chunk's first item (a chunk always covers some bytes), or
// split_from is not 0 and at least split_from of its bytes lie within the
// limit: then its part within the limit ends the chunk's items, which keeps
// a chunk that ends in a long match from covering much less than the limit.
ChunkParse cut_chunk(const ChunkParse& items, std::uint32_t limit, std::uint32_t split_from = 0);

// The bytes a chunk's items cover.
std::uint32_t covered_bytes(const ChunkParse& items);

}  // namespace vel
