#include "codec/method2_encoder.hpp"

#include <vector>

#include "io/stream_helpers.hpp"

namespace vel {

namespace {

struct BitCode {
    std::uint8_t code;
    std::uint8_t bits;
};

// Match lengths 3 to 8, by length - 2 (index 0, length 2, has its own form).
constexpr BitCode kLengthCodes[7] = {{0, 0},    {0x0E, 4}, {0x08, 4}, {0x0A, 4},
                                     {0x12, 5}, {0x13, 5}, {0x16, 5}};
// High part of distance - 1.
constexpr BitCode kDistanceCodes[16] = {
    {0x00, 1}, {0x06, 3}, {0x08, 4}, {0x09, 4}, {0x15, 5}, {0x17, 5}, {0x1D, 5}, {0x1F, 5},
    {0x28, 6}, {0x29, 6}, {0x2C, 6}, {0x2D, 6}, {0x38, 6}, {0x39, 6}, {0x3C, 6}, {0x3D, 6}};
constexpr BitCode kShortMatch = {0x06, 3};  // length 2, distance in one byte
constexpr BitCode kLongMatch = {0x0F, 4};   // long match, or chunk end with byte 0
constexpr BitCode kLiteralRun = {0x17, 5};

void put_code(BlockPacker& packer, BitCode c) { packer.put_bits_m2(c.code, c.bits); }

void put_distance(BlockPacker& packer, std::uint32_t d) {
    put_code(packer, kDistanceCodes[(d >> 8) & 15]);
    packer.put_raw_byte(static_cast<std::uint8_t>(d));
}

void put_single_literals(BlockPacker& packer, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        packer.put_bits_m2(0, 1);
        packer.put_raw_byte(packer.scramble(packer.read_source_byte()));
        packer.rotate_key();
        packer.trace_item(TraceKind::literal, 1);
    }
}

void put_literal_run(BlockPacker& packer, std::uint32_t n, std::uint32_t field) {
    packer.put_bits_m2(field, 4);
    // The key moves only after the run: one byte scrambles it all.
    std::uint8_t* const bytes = packer.read_source_bytes(n);
    const std::uint8_t k = packer.scramble(0);
    if (k != 0)
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] ^= k;
    packer.put_raw_bytes(bytes, n);
    packer.rotate_key();
    packer.trace_item(TraceKind::literal, n);
}

}  // namespace

std::uint32_t match_bits_m2(std::uint32_t length, std::uint32_t distance) {
    if (length == 2) return kShortMatch.bits + 8u;
    const std::uint32_t distance_bits = kDistanceCodes[((distance - 1) >> 8) & 15].bits + 8u;
    if (length <= 8) return kLengthCodes[length - 2].bits + distance_bits;
    return kLongMatch.bits + 8u + distance_bits;
}

std::uint32_t single_literal_bits_m2() { return 1 + 8; }

std::uint32_t literal_run_bits_m2(std::uint32_t n) { return kLiteralRun.bits + 4u + 8 * n; }

std::uint32_t chunk_end_bits_m2() { return kLongMatch.bits + 8u + 1; }

void put_literals_m2(BlockPacker& packer, std::uint32_t n) {
    while (n != 0) {
        if (n < 12) {
            put_single_literals(packer, n);
            return;
        }
        std::uint32_t lead = n % 4;
        put_single_literals(packer, lead);
        n -= lead;
        put_code(packer, kLiteralRun);
        if (n >= 72) {
            put_literal_run(packer, 72, 15);
            n -= 72;
        } else {
            put_literal_run(packer, n, (n - 12) / 4);
            n = 0;
        }
    }
}

void pack_method2(BlockPacker& packer, ChunkScanner& scanner) {
    Stream& source = packer.source;
    Stream& items = packer.items;
    std::uint64_t chunk_start = source.tell();
    CodeTable tables[3];
    std::vector<std::uint8_t> item_words;
    while (packer.coded_length < packer.total_length) {
        // The classes are counted here too, where nobody reads them.
        for (CodeTable& t : tables) clear_code_table(t);
        packer.trace_chunk();
        std::uint32_t item_count = scanner.scan_chunk(packer.coded_length, tables);
        source.seek(static_cast<std::int64_t>(chunk_start), SeekFrom::start);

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
            put_literals_m2(packer, r);
            if (i + 1 == item_count) break;
            std::uint32_t m = next_word();
            std::uint32_t d = next_word();
            if (m == 0) {
                put_code(packer, kShortMatch);
                packer.put_raw_byte(static_cast<std::uint8_t>(d));
            } else if (m <= 6) {
                put_code(packer, kLengthCodes[m]);
                put_distance(packer, d);
            } else {
                put_code(packer, kLongMatch);
                packer.put_raw_byte(static_cast<std::uint8_t>(m - 6));
                put_distance(packer, d);
            }
            packer.coded_length += m + 2;
            packer.skip_source_bytes(m + 2);
            packer.trace_item(TraceKind::match, m + 2, d + 1);
        }
        put_code(packer, kLongMatch);
        packer.put_raw_byte(0);
        packer.put_bits_m2(packer.coded_length < packer.total_length ? 1 : 0, 1);
        packer.trace_overhead(false);
        if (packer.bit_count == 0) packer.write_held_bytes();
        ++packer.chunk_count;
        chunk_start = source.tell();
    }
    packer.finish_stream_m2();
}

}  // namespace vel
