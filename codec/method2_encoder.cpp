/*
 * Writes a region in method 2's fixed codes and prices those codes for a parser. pack_method2
 * hands code_chunks a Method2Coder, which turns runs, matches and chunk ends into bits and raw
 * bytes on the shared BlockPacker, and finishes the stream once the chunks are coded. The match,
 * run and chunk-end prices take their code lengths from the tables the writers use, so the two
 * stay in step.
 */
#include "codec/method2_encoder.hpp"

#include "codec/chunk_coder.hpp"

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
// Together with kLengthCodes, the two codes below and the single literal's 0 bit, this forms a
// complete prefix code (110 here, 1111 for a long match), so no code can change alone.
constexpr BitCode kShortMatch = {0x06, 3};  // length 2, distance in one byte
constexpr BitCode kLongMatch = {0x0F, 4};   // long match, or chunk end with byte 0
constexpr BitCode kLiteralRun = {0x17, 5};

void put_code(BlockPacker& packer, BitCode c) { packer.put_bits_m2(c.code, c.bits); }

// d is the distance less 1: distance 1000 gives 999 (0x3E7), so code 3 and then byte 0xE7. Four
// high bits limit distances to 4096.
void put_distance(BlockPacker& packer, std::uint32_t d) {
    put_code(packer, kDistanceCodes[(d >> 8) & 15]);
    packer.put_raw_byte(static_cast<std::uint8_t>(d));
}

void put_single_literals(BlockPacker& packer, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        packer.put_bits_m2(0, 1);
        packer.put_raw_byte(packer.scramble(packer.read_source_byte()));
        // The key steps once per literal, after its byte is scrambled.
        packer.rotate_key();
        packer.trace_item(TraceKind::literal, 1);
    }
}

void put_literal_run(BlockPacker& packer, std::uint32_t n, std::uint32_t field) {
    packer.put_bits_m2(field, 4);
    packer.put_literal_run(n);
}

// Per chunk: the items in fixed codes, then the chunk's end code and a bit
// that says whether another chunk follows.
struct Method2Coder {
    BlockPacker& packer;

    // The classes are counted for method 2 too, where nobody reads them.
    void begin_chunk(CodeTable*, std::uint32_t) {}
    void literals(std::uint32_t r) { put_literals_m2(packer, r); }
    void match(std::uint32_t m, std::uint32_t d) {
        if (m == 0) {
            put_code(packer, kShortMatch);
            packer.put_raw_byte(static_cast<std::uint8_t>(d));
        } else if (m <= 6) {
            put_code(packer, kLengthCodes[m]);
            put_distance(packer, d);
        } else {
            put_code(packer, kLongMatch);
            // m is the length less 2, so length 9 sends 1 and 0 stays free for the chunk end; 255
            // stands for length 263.
            packer.put_raw_byte(static_cast<std::uint8_t>(m - 6));
            put_distance(packer, d);
        }
    }
    void end_chunk() {
        put_code(packer, kLongMatch);
        packer.put_raw_byte(0);
        // coded_length must already count this chunk, or the last one would announce another.
        packer.put_bits_m2(packer.coded_length < packer.total_length ? 1 : 0, 1);
    }
};

}  // namespace

// Length 2 returns first because its kLengthCodes entry is empty. Length 5 at distance 1000 takes
// 4 + 4 + 8 = 16 bits.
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
        // Runs exist only in multiples of 4, so the odd bytes go first as singles: 83 becomes 3
        // singles, a run of 72 and 8 singles.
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
    Method2Coder coder{packer};
    code_chunks(packer, scanner, coder);
    packer.finish_stream_m2();
}

}  // namespace vel
