// PC COM programs: the COM stub followed by the whole file as one packed
// block; the packed file is itself a COM program that unpacks in place.
#pragma once

#include <cstdint>

#include "io/stream.hpp"
#include "targets/type_job.hpp"

namespace vel {

// Input and output, and the memory the stub needs above the image, must stay
// within this many bytes (the segment less the PSP and the top word).
inline constexpr std::uint32_t kComLimit = 0xFEFE;

// The code at the start of every COM stub that stays behind when the stub
// copies its decoder above the packed stream (COM_MOVER in the stubs).
inline constexpr std::uint32_t kComStubMover = 61;

// Status 0 or 3 ("CAN'T PACK").
TypeResult pack_com(const TypeStreams& io, const TypeJob& job);
// True when the stream holds a packed COM program as the packer writes it:
// a COM stub, a block of its method and key behind it that ends the file,
// and lengths within the COM limits. The stream is left at the block.
// run_stub, when given, is known beside the library's stubs.
bool packed_com_layout(Stream& in, const Stub* run_stub = nullptr);
// Status 7 ("NOT AN QZV PACKED FILE") for any other file, or the status of unpack_block.
TypeResult unpack_com(const TypeStreams& io, const TypeJob& job);
// True when the packed COM program in io.out unpacks to io.in.
bool check_com(const TypeStreams& io, const TypeJob& job);

}  // namespace vel
