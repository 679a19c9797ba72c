// The packed block: an 18-byte big-endian header and the packed stream, or
// an 8-byte stored header and the bytes unchanged.
#pragma once

#include <cstdint>

namespace vel {

inline constexpr std::uint8_t kMagic[3] = {'Q', 'Z', 'V'};
inline constexpr std::uint32_t kMagicLong = 0x515A5600;  // "QZV" in the top 24 bits
inline constexpr std::uint32_t kPackedHeaderSize = 18;
inline constexpr std::uint32_t kStoredHeaderSize = 8;

// Per-file status codes.
enum Status : int {
    ST_OK = 0,
    ST_OVERLAY = 1,
    ST_STORING = 2,
    ST_CANT_PACK = 3,
    ST_ALREADY_PACKED = 4,
    ST_PACKED_CRC = 5,
    ST_UNPACKED_CRC = 6,
    ST_NOT_PACKED = 7,
    ST_OVERLAY_HUNK = 8,
    ST_UNEXPECTED_HUNK = 9,
    ST_KEY_REQUIRED = 11,
    ST_WRONG_KEY = 12,
    ST_DELETED = 13,
    ST_NOT_UPDATED = 14,
    // A source that is not worked on: every one of these counts as failed.
    ST_SYMBOLIC_LINK = 15,
    ST_HARD_LINKS = 16,
    ST_NOT_A_FILE = 17,
    ST_CANT_READ = 18,
    ST_ALREADY_WRITTEN = 19,
};

inline bool has_magic(std::uint32_t first_long) { return (first_long & 0xFFFFFF00u) == kMagicLong; }

// The key flag, the stream's second bit, from the stream's first byte: bit 1
// in method 1 (bits are taken from the bottom), bit 6 in method 2 (from the
// top).
inline bool stream_key_flag(int method, std::uint8_t first_byte) {
    return method == 1 ? (first_byte & 0x02) != 0 : (first_byte & 0x40) != 0;
}

// The key state after a literal byte or run: turned right by one bit.
inline constexpr std::uint16_t rotate_key(std::uint16_t k) {
    return static_cast<std::uint16_t>(k >> 1 | k << 15);
}

}  // namespace vel
