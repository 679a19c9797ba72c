// Atari ST programs: the ST stub (itself a whole ST program) with the packed
// program's segment lengths and absolute flag in its last 18 bytes, then the
// program behind its header as one packed block. Files that are not ST
// programs are packed as the bare text of a program without relocation.
#pragma once

#include "io/stream.hpp"

namespace vel {

// source_stream to dest_stream; status 0, or 3 ("CAN'T PACK") for input not
// longer than the stub, and for a block the stub could not unpack (cut short
// by its limit, or with a leeway beyond the header's byte).
int pack_st();
// True when the stream holds a packed ST program as the packer writes it:
// an ST stub with the text and BSS lengths the packer gives it, segment
// lengths that fit the block, the block of the stub's method and key, the
// pad byte and the empty relocation table ending the file. The stream is
// left at the block.
bool packed_st_layout(Stream& in);
// Status 7 ("NOT AN QZV PACKED FILE") for any other file, or the status of
// unpack_block; the
// output is an ST program with the packed one's segment lengths.
int unpack_st();
// True when the packed program in dest_stream holds the run's stub, the
// input's header fields and a block that unpacks to what follows the input's
// header (or to the whole input when it is no ST program).
bool check_st();

}  // namespace vel
