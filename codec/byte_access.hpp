// Little-endian reads of bytes in memory for the codec's inner loops: whole
// words at a time where the processor allows, byte by byte where it does not.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vel {

// Eight bytes, the first one lowest.
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    }
    return v;
}

}  // namespace vel
