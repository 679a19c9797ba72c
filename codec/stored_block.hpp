// The stored form of a packed block: the magic with method byte 0, the
// length big-endian, then the bytes unchanged (8 bytes more than the source).
#pragma once

#include <cstdint>

#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

// Writes the next length bytes of the source in the stored form at the
// destination's position.
inline void write_stored_block(Stream& source, Stream& dest, std::uint32_t length) {
    write_long_be(kMagicLong | 0, dest);
    write_long_be(length, dest);
    copy_region(source, dest, length);
}

}  // namespace vel
