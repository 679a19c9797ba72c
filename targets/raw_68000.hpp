// Raw 68000 code: the 68000 stub (with the exec address offset in its last
// 4 bytes) followed by the whole input as one packed block. The packed file
// is itself raw code that, called at its first byte, unpacks the code over
// itself and goes on in it.
#pragma once

#include <cstdint>

#include "io/stream.hpp"
#include "targets/type_job.hpp"

namespace vel {

// Status 0, or 3 ("CAN'T PACK") for input of
// 18 bytes or less (which reaches the packer only with -s), for a block that
// did not fit under its limit, and for one whose leeway the header's byte
// cannot carry.
TypeResult pack_68000(const TypeStreams& io, const TypeJob& job);
// True when the stream holds packed 68000 code as the packer writes it: a
// 68000 stub with an even exec offset within the code, and a block of the
// stub's method and key behind it that ends the file. The stream is left at
// the block. run_stub, when given, is known beside the library's stubs.
bool packed_68000_layout(Stream& in, const Stub* run_stub = nullptr);
// Status 7 ("NOT AN QZV PACKED FILE") for any other file, or the status of
// unpack_block.
TypeResult unpack_68000(const TypeStreams& io, const TypeJob& job);
// True when the packed file in io.out holds the job's stub with the job's
// exec offset and a block behind it that unpacks to io.in.
bool check_68000(const TypeStreams& io, const TypeJob& job);

// The memory the stubs of the job (of stub_length bytes) need from the load address on, beyond the
// unpacked code and the leeway, when the stream is moved (see the stub's
// contract): the method-1 margin, the rounding, the decoder copy and the
// work memory, in bytes.
std::uint32_t m68000_work_allowance(const TypeJob& job, std::uint32_t stub_length);

}  // namespace vel
