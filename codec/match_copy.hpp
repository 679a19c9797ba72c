// The decoders' match copy: len bytes from dist bytes back, where a match
// may overlap its own output.
#pragma once

#include <cstdint>
#include <cstring>

namespace vel {

// Copies in pieces that never read what they write. The output must have
// room for len bytes and the copy's overrun of up to 31 bytes behind them.
inline void copy_match(std::uint8_t* op, std::uint32_t dist, std::uint32_t len) {
    const std::uint8_t* from = op - dist;
    if (dist >= 16) {
        std::memcpy(op, from, 16);
        std::memcpy(op + 16, from + 16, 16);
        for (std::uint32_t i = 32; i < len; i += 16) std::memcpy(op + i, from + i, 16);
    } else if (dist >= 8) {
        std::uint8_t* end = op + len;
        do {
            std::memcpy(op, from, 8);
            op += 8;
            from += 8;
        } while (op < end);
    } else if (dist == 1) {
        std::memset(op, op[-1], len);
    } else {
        for (std::uint32_t i = 0; i < len; ++i) op[i] = from[i];
    }
}

}  // namespace vel
