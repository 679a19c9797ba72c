// Lynx record files: a walk over typed records in which the data of every
// type-1 record is packed (or unpacked) in place; there is no stub. Record
// lengths are little-endian.
#pragma once

#include "codec/codec_params.hpp"
#include <optional>

#include "io/stream.hpp"
#include "targets/type_job.hpp"

namespace vel {

// Status 0. A record cut short by the end of
// the file is the fatal "Can't Read".
TypeResult pack_lynx(const TypeStreams& io, const TypeJob& job);
// Status 0, 7 ("NOT AN QZV PACKED FILE") for a file that carries a stub of
// ours or records the packer cannot have written, or the first non-zero
// status of unpack_block.
TypeResult unpack_lynx(const TypeStreams& io, const TypeJob& job);
// The same walk from one stream to another with the given codec settings;
// method, when given, gets the method of the last block unpacked.
int unpack_lynx(Stream& in, Stream& out, const UnpackParams& params, std::optional<int>* method = nullptr);
// True when the packed file in io.out unpacks to what io.in holds.
bool check_lynx(const TypeStreams& io, const TypeJob& job);

}  // namespace vel
