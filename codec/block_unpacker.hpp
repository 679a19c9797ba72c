// The block unpacker: reads one packed or stored block from a source stream,
// checks it, unpacks it to a destination stream and returns a status code.
#pragma once

#include <cstdint>

#include "codec/codec_params.hpp"
#include "io/stream.hpp"

namespace vel {

struct UnpackResult {
    // 0 OK; 5 packed data CRC error; 6 unpacked data CRC error, and every
    // damaged stream (one that asks for bytes it does not hold, copies from
    // before its own output, runs past the unpacked length or meets a
    // method-1 code that no table entry matches); 11 key required; 12 wrong
    // key.
    int status;
    // Bytes the block takes in the source: header and stream; for status 5
    // the header's packed length alone; for a stored block its data length.
    std::uint32_t packed_size;
    // The low two bits of the header's method byte.
    int method;
};

// Unpacks the block at the source's position. Uses params.key (the key in
// force), params.key_place (whether a keyed stream carries its key) and
// params.take_stored_key (a carried key stands in for a missing one); the
// history kept is always 32 KB. Afterwards the source
// stands just past the block (for status 5 just past the 18-byte header). A
// source shorter than the header says is the fatal "Can't Read". Reading is
// bounded by the header's packed length, and neither length sizes any
// allocation.
UnpackResult unpack_block(Stream& source, Stream& dest, const UnpackParams& params);

// Whether the stream, from its start, is long enough for the block header
// it starts with: 8 bytes for a stored block (the shortest a packed file can
// be), 18 for any other. The position is kept.
bool holds_block_header(Stream& s);

// Searches forward from the stream's position, at even distances only, for a
// packed header within the first 1024 bytes (or the stream's length rounded
// down to a multiple of 4, when shorter). Returns a nonzero number and leaves
// the stream at the header's first byte when found; 0 otherwise.
std::uint32_t find_packed_header(Stream& s);

}  // namespace vel
