// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/stream.hpp"

namespace vel {

// Fills the 256-entry table; called once at start-up (and safe to call again).
void crc16_build_table();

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

// One byte, for the codec's inner loops.
extern std::uint16_t crc16_table[256];
inline std::uint16_t crc16_byte(std::uint16_t crc, std::uint8_t b) {
    return static_cast<std::uint16_t>(crc16_table[(crc ^ b) & 0xFF] ^ (crc >> 8));
}

// CRC-16 (from 0) of the next length bytes of the stream, read in pieces of at
// most 65520 bytes; the stream is put back where it was.
std::uint16_t crc16_region(Stream& s, std::uint32_t length);

}  // namespace vel
