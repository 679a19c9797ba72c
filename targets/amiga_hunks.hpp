// Amiga load files: the AM stub becomes the file's first hunk, every code and
// data hunk is packed on its own together with its relocation blocks (or
// kept as it is when packing does not pay), BSS hunks are kept, symbol and
// debug blocks are dropped, and the size table gives every packed hunk the
// memory its stub needs to unpack it in place.
#pragma once

#include <cstdint>

#include "targets/type_job.hpp"

namespace vel {

// Bytes the stubs of a method need beyond the packed block's leeway in a
// hunk's memory (a method-1 bit word is taken whole before the leeway counts
// its second byte).
std::uint32_t amiga_stub_margin(int method);

// Status 0, 3 ("CAN'T PACK": input not longer than the stub or not a load
// file, a size-table entry with both memory-flag bits, a hunk the stub could
// not tell from a packed one), 8 ("CAN'T PACK OVERLAY HUNK") or 9
// ("UNEXPECTED HUNK"). With job.show_listing, prints the listing line of
// every hunk and erases it again.
TypeResult pack_amiga(const TypeStreams& io, const TypeJob& job);

// Status 0, 7 ("NOT AN QZV PACKED FILE"), 9 ("UNEXPECTED HUNK") or the status
// of unpack_block.
TypeResult unpack_amiga(const TypeStreams& io, const TypeJob& job);

// True when the packed file in io.out holds the job's stub as its first hunk
// and unpacks to what io.in holds, less its symbol and debug blocks and the
// memory flags of its BSS ids.
bool check_amiga(const TypeStreams& io, const TypeJob& job);

}  // namespace vel
