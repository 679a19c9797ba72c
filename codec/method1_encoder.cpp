/*
 * Turns each chunk's class counts into Huffman codes and sends the code tables, the item count and
 * the coded values. code_chunks is given a Method1Coder, whose begin_chunk has to run before
 * literals and match, since both use the tables it sets. Building the codes merges the two rarest
 * groups again and again, which uses up the counts.
 */
#include "codec/method1_encoder.hpp"

#include "codec/chunk_coder.hpp"

namespace vel {

bool find_two_smallest(const CodeTable& table, int count, int& smallest, int& second) {
    std::uint32_t min1 = 0xFFFFFFFFu;
    std::uint32_t min2 = 0xFFFFFFFFu;
    int i1 = -1;
    int i2 = -1;
    for (int i = 0; i < count; ++i) {
        std::uint32_t c = table.entry[i].count;
        if (c == 0) continue;
        // Strict comparisons keep the lower index first among equals: counts 3, 1, 1 give smallest
        // 1 and second 2.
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

// Lengths are only ever incremented here, so entries must arrive with length 0 and link kNoLink.
// Counts 5, 2, 1 end with lengths 1, 2, 2.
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
        // The list of s is lengthened before t is hooked onto its end; linking first would
        // lengthen t's members twice.
        int last = lengthen_list(table, s);
        table.entry[last].link = static_cast<std::uint16_t>(t);
        lengthen_list(table, t);
    }
    assign_codes(table, count);
}

void write_code_table(BlockPacker& packer, const CodeTable& table, int count) {
    int n = 0;
    // Zero lengths behind the last used class are not sent; an empty table is just a 5-bit 0.
    for (int i = 0; i < count; ++i)
        if (table.entry[i].length != 0) n = i + 1;
    packer.put_bits_m1(static_cast<std::uint32_t>(n), 5);
    for (int i = 0; i < n; ++i) packer.put_bits_m1(table.entry[i].length, 4);
}

void put_value(BlockPacker& packer, std::uint32_t v, const CodeTable& table) {
    int g = value_class(v);
    const CodeEntry& e = table.entry[g];
    packer.put_bits_m1(e.code, e.length);
    // Class g starts at 2^(g-1): v = 10 is in class 4 and sends 10 - 8 = 2 in 3 bits.
    if (g >= 2) packer.put_bits_m1(v - (1u << (g - 1)), g - 1);
}

namespace {

// Per chunk: three code tables from the chunk's counts, the item count, then
// every value by its table.
struct Method1Coder {
    BlockPacker& packer;
    CodeTable* tables = nullptr;

    void begin_chunk(CodeTable* chunk_tables, std::uint32_t item_count) {
        tables = chunk_tables;
        for (int t : {RUN_TABLE, DISTANCE_TABLE, LENGTH_TABLE}) build_code_lengths(tables[t], kCodeClasses);
        for (int t : {RUN_TABLE, DISTANCE_TABLE, LENGTH_TABLE}) write_code_table(packer, tables[t], kCodeClasses);
        packer.put_bits_m1(item_count, 16);
        packer.trace_overhead(true);
    }
    void literals(std::uint32_t r) {
        put_value(packer, r, tables[RUN_TABLE]);
        packer.put_literal_run(r);
    }
    void match(std::uint32_t m, std::uint32_t d) {
        // The decoder reads the distance first, then adds 1 to it and 2 to the length, so both
        // arrive here already reduced.
        put_value(packer, d, tables[DISTANCE_TABLE]);
        put_value(packer, m, tables[LENGTH_TABLE]);
    }
    void end_chunk() {}
};

}  // namespace

void pack_method1(BlockPacker& packer, ChunkScanner& scanner) {
    Method1Coder coder{packer};
    code_chunks(packer, scanner, coder);
    packer.finish_stream_m1();
}

}  // namespace vel
