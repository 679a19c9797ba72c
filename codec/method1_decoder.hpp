// The method-1 decoder: per chunk three Huffman code tables, the item count
// and the items (literal run, then distance and length), read through the
// 16-bit bit words of the packed stream with the raw literal bytes between
// them.
#pragma once

#include "codec/unpack_state.hpp"

namespace vel {

// Decodes until the header's unpacked length is produced, writes out the
// output buffer's fresh bytes and returns 0; a damaged stream stops it and
// gives status 6.
int unpack_method1(UnpackState& st);

}  // namespace vel
