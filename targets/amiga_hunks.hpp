// Amiga load files: the AM stub becomes the file's first hunk, every code and
// data hunk is packed on its own together with its relocation blocks (or
// kept as it is when packing does not pay), BSS hunks are kept, symbol and
// debug blocks are dropped, and the size table gives every packed hunk the
// memory its stub needs to unpack it in place.
#pragma once

#include <cstdint>

namespace vel {

// Bytes the stubs of a method need beyond the packed block's leeway in a
// hunk's memory (a method-1 bit word is taken whole before the leeway counts
// its second byte).
std::uint32_t amiga_stub_margin(int method);

// source_stream to dest_stream; status 0, 3 ("CAN'T PACK": input not longer
// than the stub or not a load file, a size-table entry with both memory-flag
// bits, a hunk the stub could not tell from a packed one), 8 ("CAN'T PACK
// OVERLAY HUNK") or 9 ("UNEXPECTED HUNK"). Prints the listing line of every
// hunk and erases it again.
int pack_amiga();
// Packs or stores one code or data hunk whose id (flags included) has just
// been read; the hunk's size-table entry follows. Status 0, 3 or 9. Only
// meaningful within pack_amiga.
int pack_hunk(std::uint32_t id);

// Status 0, 7 ("NOT AN QZV PACKED FILE"), 9 ("UNEXPECTED HUNK") or the status
// of unpack_block.
int unpack_amiga();
// Unpacks or copies one code or data hunk whose id has just been copied.
// Only meaningful within unpack_amiga.
int unpack_hunk();

// True when the packed file in dest_stream holds the run's stub as its first
// hunk and unpacks to what source_stream holds, less its symbol and debug
// blocks and the memory flags of its BSS ids.
bool check_amiga();

}  // namespace vel
