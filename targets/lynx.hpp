// Lynx record files: a walk over typed records in which the data of every
// type-1 record is packed (or unpacked) in place; there is no stub. Record
// lengths are little-endian.
#pragma once

#include "codec/codec_params.hpp"
#include "io/stream.hpp"

namespace vel {

// source_stream to dest_stream; status 0. A record cut short by the end of
// the file is the fatal "Can't Read".
int pack_lynx();
// Status 0, 7 ("NOT AN QZV PACKED FILE") for a file that carries a stub of
// ours or records the packer cannot have written, or the first non-zero
// status of unpack_block.
int unpack_lynx();
// The same walk from one stream to another with the given codec settings.
int unpack_lynx(Stream& in, Stream& out, const UnpackParams& params);
// True when the packed file in dest_stream unpacks to what source_stream holds.
bool check_lynx();

}  // namespace vel
