#include "codec/crc16.hpp"

#include <algorithm>

#include "codec/byte_access.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

namespace {
// Table k gives the effect of a byte followed by k zero bytes, so sixteen
// bytes fold into the CRC with sixteen independent look-ups. Made by the
// compiler, so that it is ready whenever the first CRC is taken.
struct SliceTables {
    std::uint16_t t[16][256];
};

constexpr SliceTables make_slice_tables() {
    SliceTables s{};
    for (unsigned i = 0; i < 256; ++i) s.t[0][i] = crc16_table[i];
    for (int k = 1; k < 16; ++k)
        for (unsigned i = 0; i < 256; ++i)
            s.t[k][i] = static_cast<std::uint16_t>((s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFF]);
    return s;
}

alignas(64) constexpr SliceTables kSlices = make_slice_tables();
}  // namespace

std::uint16_t crc16_sliced(const std::uint8_t* p, std::size_t count, std::uint16_t start) {
    // Short pieces are not worth the set-up of the carry-less form.
    static const bool carryless = crc16_carryless_available();
    return carryless && count >= 256 ? crc16_carryless(p, count, start) : crc16_by_tables(p, count, start);
}

std::uint16_t crc16_by_tables(const std::uint8_t* p, std::size_t count, std::uint16_t start) {
    const auto& t = kSlices.t;
    std::uint32_t crc = start;
    while (count >= 16) {
        std::uint64_t x = load_le64(p);
        std::uint64_t y = load_le64(p + 8);
        // Only the first two bytes meet the CRC so far; the other fourteen
        // look-ups do not wait for it.
        std::uint32_t rest = t[13][(x >> 16) & 0xFF] ^ t[12][(x >> 24) & 0xFF] ^ t[11][(x >> 32) & 0xFF] ^
                             t[10][(x >> 40) & 0xFF] ^ t[9][(x >> 48) & 0xFF] ^ t[8][x >> 56] ^ t[7][y & 0xFF] ^
                             t[6][(y >> 8) & 0xFF] ^ t[5][(y >> 16) & 0xFF] ^ t[4][(y >> 24) & 0xFF] ^
                             t[3][(y >> 32) & 0xFF] ^ t[2][(y >> 40) & 0xFF] ^ t[1][(y >> 48) & 0xFF] ^
                             t[0][y >> 56];
        std::uint32_t head = static_cast<std::uint32_t>(x & 0xFFFF) ^ crc;
        crc = t[15][head & 0xFF] ^ t[14][head >> 8] ^ rest;
        p += 16;
        count -= 16;
    }
    while (count--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return static_cast<std::uint16_t>(crc);
}

std::uint16_t crc16_update(const void* buffer, std::uint32_t count, std::uint16_t start) {
    return crc16_sliced(static_cast<const std::uint8_t*>(buffer), count, start);
}

std::uint16_t crc16_region(Stream& s, std::uint32_t length) {
    constexpr std::uint32_t kPiece = 262144;
    std::uint64_t pos = s.tell();
    std::uint16_t crc = 0;
    if (length != 0) {
        Block<std::uint8_t> buf = checked_alloc(std::min(length, kPiece));
        for (std::uint32_t left = length; left != 0;) {
            std::uint32_t piece = std::min(left, kPiece);
            read_block(buf.get(), piece, s);
            crc = crc16_sliced(buf.get(), piece, crc);
            left -= piece;
        }
    }
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    return crc;
}

}  // namespace vel
