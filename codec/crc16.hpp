// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "io/stream.hpp"

namespace vel {

// The byte table: entry i is the CRC of the byte i. Made by the compiler, so
// that it is ready before any CRC is taken.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
        t[i] = static_cast<std::uint16_t>(v);
    }
    return t;
}
inline constexpr std::array<std::uint16_t, 256> crc16_table = make_crc16_table();

// One byte, for the codec's inner loops.
inline std::uint16_t crc16_byte(std::uint16_t crc, std::uint8_t b) {
    return static_cast<std::uint16_t>(crc16_table[(crc ^ b) & 0xFF] ^ (crc >> 8));
}

// CRC-16 of count bytes, continuing from start.
std::uint16_t crc16_update(const void* buffer, std::uint32_t count, std::uint16_t start);

// The same for any count, the fastest way this processor has: the
// unpacker's and the region check's form.
std::uint16_t crc16_sliced(const std::uint8_t* p, std::size_t count, std::uint16_t start);

// The two ways crc16_sliced may take: look-up tables sixteen bytes a step,
// on any processor; and carry-less multiplication where the processor has it
// (crc16_carryless_available), 64 bytes a step.
std::uint16_t crc16_by_tables(const std::uint8_t* p, std::size_t count, std::uint16_t start);
bool crc16_carryless_available();
std::uint16_t crc16_carryless(const std::uint8_t* p, std::size_t count, std::uint16_t start);

// CRC-16 (from 0) of the next length bytes of the stream, read in pieces of
// at most 256 KB through one buffer (a file stream reads pieces that large
// straight from the file); the stream is put back where it was. A short read
// is the fatal "Can't Read".
std::uint16_t crc16_region(Stream& s, std::uint32_t length);

}  // namespace vel
