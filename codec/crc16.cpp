#include "codec/crc16.hpp"

#include <algorithm>

#include "io/stream_helpers.hpp"

namespace vel {

std::uint16_t crc16_table[256];

void crc16_build_table() {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
        crc16_table[i] = static_cast<std::uint16_t>(v);
    }
}

namespace {
// The table is filled before main runs too, so that library users (tests,
// fuzzers, benchmarks) never see an empty one.
struct TableAtStartup {
    TableAtStartup() { crc16_build_table(); }
} table_at_startup;
}  // namespace

std::uint16_t crc16_update(const void* buffer, std::uint32_t count, std::uint16_t start) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::uint16_t crc = start;
    for (std::uint32_t i = 0; i < count; ++i) crc = crc16_byte(crc, p[i]);
    return crc;
}

std::uint16_t crc16_region(Stream& s, std::uint32_t length) {
    constexpr std::uint32_t kPiece = 65520;
    std::uint64_t pos = s.tell();
    std::uint16_t crc = 0;
    if (length != 0) {
        Block<std::uint8_t> buf = checked_alloc(std::min(length, kPiece));
        std::uint32_t left = length;
        while (left != 0) {
            std::uint32_t piece = std::min(left, kPiece);
            read_block(buf.get(), piece, s);
            crc = crc16_update(buf.get(), piece, crc);
            left -= piece;
        }
    }
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    return crc;
}

}  // namespace vel
