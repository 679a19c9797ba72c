// What a packing costs, item by item, as the block packer writes it. A trace
// is filled only when a caller hands one to the packer (the size report);
// without one the packer writes the same bytes and does no more work than a
// test of a null pointer per item.
//
// Every bit of a packed stream lands in exactly one place of the trace: an
// item's bits (the codes and raw bytes of a literal or a match) or a chunk's
// overhead (the stream's opening flags and key, method 1's code tables and
// item count, method 2's chunk end, the padding of the last container). So
// the bits of the items and the overheads of a block add up to its stream
// length times 8, whenever the stream stayed inside its limit.
#pragma once

#include <cstdint>
#include <vector>

namespace vel {

enum class TraceKind : std::uint8_t { literal = 0, match = 1 };

struct TraceItem {
    std::uint32_t offset;    // first byte covered, from the start of the block's region
    std::uint32_t length;    // bytes covered (a literal run or a match's length)
    std::uint32_t bits;      // bits the stream spends on it
    std::uint32_t distance;  // a match's distance (0 for literals)
    TraceKind kind;
};

struct TraceChunk {
    std::uint32_t offset = 0;         // first byte of the chunk in the region
    std::uint32_t length = 0;         // bytes the chunk covers
    std::uint32_t table_bits = 0;     // method 1: the three code tables and the item count
    std::uint32_t overhead_bits = 0;  // everything of the chunk that is no item, tables included
};

struct TraceBlock {
    std::uint64_t region_start = 0;  // position of the region in the source stream
    std::uint32_t length = 0;        // bytes of the region
    int method = 0;
    std::uint32_t stream_bytes = 0;  // packed stream, header not included
    bool within_limit = true;        // false when the stream ran past its limit and was cut
    std::vector<TraceItem> items;
    std::vector<TraceChunk> chunks;
};

struct PackTrace {
    std::vector<TraceBlock> blocks;
};

}  // namespace vel
