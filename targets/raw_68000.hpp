// Raw 68000 code: the 68000 stub (with the exec address offset in its last
// 4 bytes) followed by the whole input as one packed block. The packed file
// is itself raw code that, called at its first byte, unpacks the code over
// itself and goes on in it.
#pragma once

#include <cstdint>

#include "io/stream.hpp"

namespace vel {

// source_stream to dest_stream; status 0, or 3 ("CAN'T PACK") for input of
// 18 bytes or less (which reaches the packer only with -s), for a block that
// did not fit under its limit, and for one whose leeway the header's byte
// cannot carry.
int pack_68000();
// True when the stream holds packed 68000 code as the packer writes it: a
// 68000 stub with an even exec offset within the code, and a block of the
// stub's method and key behind it that ends the file. The stream is left at
// the block.
bool packed_68000_layout(Stream& in);
// Status 7 ("NOT AN QZV PACKED FILE") for any other file, or the status of
// unpack_block.
int unpack_68000();
// True when the packed file in dest_stream holds the run's stub with the
// run's exec offset and a block behind it that unpacks to source_stream.
bool check_68000();

// The memory the stubs of the run need from the load address on, beyond the
// unpacked code and the leeway, when the stream is moved (see the stub's
// contract): the method-1 margin, the rounding, the decoder copy and the
// work memory, in bytes.
std::uint32_t m68000_work_allowance();

}  // namespace vel
