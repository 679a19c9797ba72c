// Atari ST programs: the ST stub (itself a whole ST program) with the packed
// program's segment lengths and absolute flag in its last 18 bytes, then the
// program behind its header as one packed block. Files that are not ST
// programs are packed as the bare text of a program without relocation.
#pragma once

#include "io/stream.hpp"
#include "targets/type_job.hpp"

namespace vel {

// Status 0, or 3 ("CAN'T PACK") for input not
// longer than the stub, and for a block the stub could not unpack (cut short
// by its limit, or with a leeway beyond the header's byte).
TypeResult pack_st(const TypeStreams& io, const TypeJob& job);
// True when the stream holds a packed ST program as the packer writes it:
// an ST stub with the text and BSS lengths the packer gives it, segment
// lengths that fit the block, the block of the stub's method and key, the
// pad byte and the empty relocation table ending the file. The stream is
// left at the block. run_stub, when given, is known beside the library's
// stubs.
bool packed_st_layout(Stream& in, const Stub* run_stub = nullptr);
// Status 7 ("NOT AN QZV PACKED FILE") for any other file, or the status of
// unpack_block; the
// output is an ST program with the packed one's segment lengths.
TypeResult unpack_st(const TypeStreams& io, const TypeJob& job);
// True when the packed program in io.out holds the job's stub, the
// input's header fields and a block that unpacks to what follows the input's
// header (or to the whole input when it is no ST program).
bool check_st(const TypeStreams& io, const TypeJob& job);

}  // namespace vel
