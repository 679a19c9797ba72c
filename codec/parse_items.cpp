#include "codec/parse_items.hpp"

namespace vel {

ChunkParse cut_chunk(const ChunkParse& items, std::uint32_t limit, std::uint32_t split_from) {
    ChunkParse chunk;
    std::uint32_t at = 0;
    for (const ParseItem& it : items) {
        if (at + it.run >= limit || it.length == 0) {
            chunk.push_back(ParseItem{it.run < limit - at ? it.run : limit - at, 0, 0});
            return chunk;
        }
        at += it.run;
        if (at + it.length > limit) {
            const std::uint32_t room = limit - at;
            // The chunk's first item is always cut, so that every chunk
            // covers some bytes; a 2-byte piece only where a 2-byte match may
            // go, else the bytes end the run.
            const bool split = (split_from != 0 && room >= split_from) || chunk.empty();
            if (split && (room > 2 || (room == 2 && it.distance <= 256))) {
                chunk.push_back(ParseItem{it.run, room, it.distance});
                chunk.push_back(ParseItem{});
            } else {
                chunk.push_back(ParseItem{it.run + (split ? room : 0), 0, 0});
            }
            return chunk;
        }
        at += it.length;
        chunk.push_back(it);
    }
    chunk.push_back(ParseItem{});
    return chunk;
}

std::uint32_t covered_bytes(const ChunkParse& items) {
    std::uint32_t n = 0;
    for (const ParseItem& it : items) n += it.run + it.length;
    return n;
}

}  // namespace vel
