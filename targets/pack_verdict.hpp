// The pack command's judgement of a file, whatever its type: which files are
// too small to try, when an attempt's output is refused for its size, and
// what an output must show before it is kept.
#pragma once

#include <cstdint>

#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

// A file of a packed header's length or less is not packed unless forced.
inline bool too_small_to_pack(std::uint64_t length, bool force) { return length <= kPackedHeaderSize && !force; }

// A data file of a packed header's length or more that begins with the
// packed-data magic is packed already (a shorter one goes to the packer
// untested). The stream's position is kept.
inline bool data_packed_already(Stream& s, std::uint64_t length) {
    return length >= kPackedHeaderSize && has_magic(peek_long_be(s));
}

// The packer's status, or "can't pack" for an output that did not shrink
// (kept only when forced).
inline int judged_by_size(int status, std::uint64_t unpacked_length, std::uint64_t packed_length, bool force) {
    return packed_length >= unpacked_length && !force ? ST_CANT_PACK : status;
}

// The statuses whose output replaces the source, once it is proven to
// unpack to the source's bytes; with any other the source stays as it is.
inline bool output_kept(int status) { return status < ST_CANT_PACK; }

}  // namespace vel
