#include "codec/method1_encoder.hpp"

#include <vector>

#include "io/stream_helpers.hpp"

namespace vel {

bool find_two_smallest(const CodeTable& table, int count, int& smallest, int& second) {
    std::uint32_t min1 = 0xFFFFFFFFu;
    std::uint32_t min2 = 0xFFFFFFFFu;
    int i1 = -1;
    int i2 = -1;
    for (int i = 0; i < count; ++i) {
        std::uint32_t c = table.entry[i].count;
        if (c == 0) continue;
        if (c < min1) {
            min2 = min1;
            i2 = i1;
            min1 = c;
            i1 = i;
        } else if (c < min2) {
            min2 = c;
            i2 = i;
        }
    }
    if (i1 < 0 || i2 < 0) return false;
    smallest = i1;
    second = i2;
    return true;
}

namespace {
// Lengthens the code of an entry and of every entry on its member list;
// returns the last entry of the list.
int lengthen_list(CodeTable& table, int first) {
    int e = first;
    ++table.entry[e].length;
    while (table.entry[e].link != kNoLink) {
        e = table.entry[e].link;
        ++table.entry[e].length;
    }
    return e;
}
}  // namespace

void build_code_lengths(CodeTable& table, int count) {
    int used = 0;
    int only = 0;
    for (int i = 0; i < count; ++i) {
        if (table.entry[i].count != 0) {
            ++used;
            only = i;
        }
    }
    if (used == 0) return;
    if (used == 1) {
        // A lone class gets a 1-bit code 0, as the unpacker assumes.
        table.entry[only].length = 1;
        return;
    }
    int s = 0;
    int t = 0;
    while (find_two_smallest(table, count, s, t)) {
        table.entry[s].count += table.entry[t].count;
        table.entry[t].count = 0;
        int last = lengthen_list(table, s);
        table.entry[last].link = static_cast<std::uint16_t>(t);
        lengthen_list(table, t);
    }
    assign_codes(table, count);
}

void write_code_table(BlockPacker& packer, const CodeTable& table, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (table.entry[i].length != 0) n = i + 1;
    packer.put_bits_m1(static_cast<std::uint32_t>(n), 5);
    for (int i = 0; i < n; ++i) packer.put_bits_m1(table.entry[i].length, 4);
}

void put_value(BlockPacker& packer, std::uint32_t v, const CodeTable& table) {
    int g = value_class(v);
    const CodeEntry& e = table.entry[g];
    packer.put_bits_m1(e.code, e.length);
    if (g >= 2) packer.put_bits_m1(v - (1u << (g - 1)), g - 1);
}

void pack_method1(BlockPacker& packer, ChunkScanner& scanner) {
    Stream& source = packer.source;
    Stream& items = packer.items;
    std::uint64_t chunk_start = source.tell();
    CodeTable tables[3];
    std::vector<std::uint8_t> item_words;
    while (packer.coded_length < packer.total_length) {
        for (CodeTable& t : tables) clear_code_table(t);
        packer.trace_chunk();
        std::uint32_t item_count = scanner.scan_chunk(packer.coded_length, tables);
        source.seek(static_cast<std::int64_t>(chunk_start), SeekFrom::start);

        CodeTable& runs = tables[RUN_TABLE];
        CodeTable& distances = tables[DISTANCE_TABLE];
        CodeTable& lengths = tables[LENGTH_TABLE];
        build_code_lengths(runs, kCodeClasses);
        build_code_lengths(distances, kCodeClasses);
        build_code_lengths(lengths, kCodeClasses);
        write_code_table(packer, runs, kCodeClasses);
        write_code_table(packer, distances, kCodeClasses);
        write_code_table(packer, lengths, kCodeClasses);
        packer.put_bits_m1(item_count, 16);
        packer.trace_overhead(true);

        // The chunk's words at once: a run length per item, then length - 2
        // and distance - 1 for every item but the last.
        item_words.resize(item_count != 0 ? std::size_t{item_count} * 6 - 4 : 0);
        read_block(item_words.data(), static_cast<std::uint32_t>(item_words.size()), items);
        const std::uint8_t* w = item_words.data();
        auto next_word = [&w] {
            const std::uint32_t v = std::uint32_t{w[0]} << 8 | w[1];
            w += 2;
            return v;
        };
        for (std::uint32_t i = 0; i < item_count; ++i) {
            std::uint32_t r = next_word();
            packer.coded_length += r;
            put_value(packer, r, runs);
            if (r != 0) {
                // The key moves only after the run: one byte scrambles it all.
                std::uint8_t* const bytes = packer.read_source_bytes(r);
                const std::uint8_t k = packer.scramble(0);
                if (k != 0)
                    for (std::uint32_t j = 0; j < r; ++j) bytes[j] ^= k;
                packer.put_raw_bytes(bytes, r);
                packer.rotate_key();
                packer.trace_item(TraceKind::literal, r);
            }
            if (i + 1 == item_count) break;
            std::uint32_t m = next_word();
            std::uint32_t d = next_word();
            put_value(packer, d, distances);
            put_value(packer, m, lengths);
            packer.coded_length += m + 2;
            packer.skip_source_bytes(m + 2);
            packer.trace_item(TraceKind::match, m + 2, d + 1);
        }
        packer.trace_overhead(false);
        if (packer.bit_count == 0) packer.write_held_bytes();
        ++packer.chunk_count;
        chunk_start = source.tell();
    }
    packer.finish_stream_m1();
}

}  // namespace vel
