// Atari ST programs: the ST stub (itself a whole ST program) with the packed
// program's segment lengths and absolute flag in its last 18 bytes, then the
// program behind its header as one packed block. Files that are not ST
// programs are packed as the bare text of a program without relocation.
#pragma once

namespace vel {

// source_stream to dest_stream; status 0, or 3 ("CAN'T PACK") for input not
// longer than the stub, and for a block the stub could not unpack (cut short
// by its limit, or with a leeway beyond the header's byte).
int pack_st();
// Status 7 ("NOT AN QZV PACKED FILE") or the status of unpack_block; the
// output is an ST program with the packed one's segment lengths.
int unpack_st();
// True when the packed program in dest_stream holds the run's stub, the
// input's header fields and a block that unpacks to what follows the input's
// header (or to the whole input when it is no ST program).
bool check_st();

}  // namespace vel
