// PC COM programs: the COM stub followed by the whole file as one packed
// block; the packed file is itself a COM program that unpacks in place.
#pragma once

#include <cstdint>

#include "io/stream.hpp"

namespace vel {

// Input and output, and the memory the stub needs above the image, must stay
// within this many bytes (the segment less the PSP and the top word).
inline constexpr std::uint32_t kComLimit = 0xFEFE;

// The code at the start of every COM stub that stays behind when the stub
// copies its decoder above the packed stream (COM_MOVER in the stubs).
inline constexpr std::uint32_t kComStubMover = 61;

// Bytes the COM stubs of the run need above their own size and 64 bytes of
// stack: 512 with self_verify, else 384 for method 1 and 0 for method 2.
std::uint32_t com_work_allowance();

// Bytes that the stubs of a method add to the leeway when they place the
// packed stream (see the in-place tests).
std::uint32_t com_leeway_margin(int method);

// source_stream to dest_stream; status 0 or 3 ("CAN'T PACK").
int pack_com();
// True when the stream holds a packed COM program as the packer writes it:
// a COM stub, a block of its method and key behind it that ends the file,
// and lengths within the COM limits. The stream is left at the block.
bool packed_com_layout(Stream& in);
// Status 7 ("NOT AN QZV PACKED FILE") for any other file, or the status of unpack_block.
int unpack_com();
// True when the packed COM program in dest_stream unpacks to source_stream.
bool check_com();

}  // namespace vel
