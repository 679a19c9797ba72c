/*
 * Tries every second byte from the stream's position for the three magic bytes, leaves the stream
 * at the match and returns the unspent byte budget, or 0.
 */
#include <cstdint>

#include "codec/block_unpacker.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

std::uint32_t find_packed_header(Stream& s) {
    std::uint32_t length = file_length(s);
    // A multiple of 4, so that steps of 2 end exactly at 0: 1023 gives 1020.
    std::uint32_t n = length < 1024 ? (length & ~3u) : 1024;
    while (n != 0) {
        std::uint8_t a = read_byte(s);
        std::uint8_t b = read_byte(s);
        if (a == kMagic[0] && b == kMagic[1]) {
            std::uint8_t c = read_byte(s);
            read_byte(s);
            if (c == kMagic[2]) {
                s.seek(-4, SeekFrom::current);
                return n;
            }
            s.seek(-2, SeekFrom::current);
        }
        n -= 2;
    }
    return 0;
}

}  // namespace vel
