// The chunk loop that both coders run: the scanner lays a chunk's items on the
// item stream and counts their value classes, the coder sends the chunk, and
// the packer closes it. The coders differ only in what they send: a coder has
//   begin_chunk(tables, item_count)  what goes before the items (method 1's
//                                    code tables and item count),
//   literals(r)                      the next r source bytes as literals,
//   match(m, d)                      a match of length m + 2 at distance d + 1,
//   end_chunk()                      what closes the chunk (method 2's end code),
// and the loop keeps the region's coded length, takes a match's source bytes
// and traces every item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/block_packer.hpp"
#include "codec/huffman_codes.hpp"
#include "codec/match_finder.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

template <class Coder>
void code_chunks(BlockPacker& packer, ChunkScanner& scanner, Coder& coder) {
    Stream& source = packer.source;
    std::uint64_t chunk_start = source.tell();
    CodeTable tables[3];
    std::vector<std::uint8_t> item_words;
    while (packer.coded_length < packer.total_length) {
        for (CodeTable& t : tables) clear_code_table(t);
        packer.trace_chunk();
        const std::uint32_t item_count = scanner.scan_chunk(packer.coded_length, tables);
        source.seek(static_cast<std::int64_t>(chunk_start), SeekFrom::start);
        coder.begin_chunk(tables, item_count);

        // The chunk's words at once: a run length per item, then length - 2
        // and distance - 1 for every item but the last.
        item_words.resize(item_count != 0 ? std::size_t{item_count} * 6 - 4 : 0);
        read_block(item_words.data(), static_cast<std::uint32_t>(item_words.size()), packer.items);
        const std::uint8_t* w = item_words.data();
        auto next_word = [&w] {
            const std::uint32_t v = std::uint32_t{w[0]} << 8 | w[1];
            w += 2;
            return v;
        };
        for (std::uint32_t i = 0; i < item_count; ++i) {
            const std::uint32_t r = next_word();
            packer.coded_length += r;
            coder.literals(r);
            if (i + 1 == item_count) break;  // the chunk's last item has no match
            const std::uint32_t m = next_word();
            const std::uint32_t d = next_word();
            coder.match(m, d);
            packer.coded_length += m + 2;
            packer.skip_source_bytes(m + 2);
            packer.trace_item(TraceKind::match, m + 2, d + 1);
        }
        coder.end_chunk();
        packer.trace_overhead(false);
        if (packer.bit_count == 0) packer.write_held_bytes();
        ++packer.chunk_count;
        chunk_start = source.tell();
    }
}

}  // namespace vel
