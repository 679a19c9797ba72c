// The method-2 decoder: fixed bit codes read from bit bytes, most significant
// bit first, with literals, distance low bytes and long-match lengths as raw
// bytes between them.
#pragma once

#include "codec/unpack_state.hpp"

namespace vel {

// Decodes until the header's unpacked length is produced, writes out the
// output buffer's fresh bytes and returns 0; a damaged stream stops it and
// gives status 6.
int unpack_method2(UnpackState& st);

// The length 4 to 9 after the bits 1 0 (9 stands for a literal run), and a
// distance from its code and raw low byte, over the state's bit reader.
unsigned read_length_m2(UnpackState& st);
unsigned read_distance_m2(UnpackState& st);

}  // namespace vel
