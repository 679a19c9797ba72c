/*
 * Packs a byte vector through in-memory streams: pack_block reads the source, writes the block to
 * dest and is given a separate stream for the items. The overload without a limit passes the
 * input's own length as the limit.
 */
#include "codec/block_packer.hpp"
#include "codec/memory_codec.hpp"
#include "io/stream.hpp"

namespace vel {

MemoryPackResult pack_memory(const std::vector<std::uint8_t>& input, const PackParams& params,
                             std::uint32_t limit) {
    MemoryStream source(input);
    MemoryStream dest;
    MemoryStream items;
    PackResult r = pack_block(source, dest, items, static_cast<std::uint32_t>(input.size()), limit, params);
    MemoryPackResult out;
    out.block = dest.contents();
    out.packed_size = r.packed_size;
    out.leeway = r.leeway;
    return out;
}

MemoryPackResult pack_memory(const std::vector<std::uint8_t>& input, const PackParams& params) {
    return pack_memory(input, params, static_cast<std::uint32_t>(input.size()));
}

}  // namespace vel
