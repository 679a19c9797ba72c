// PC EXE programs: the EXE stub, the program's relocations as compact groups,
// its load image as one packed block and its overlay unchanged. The packed
// file is itself an EXE program whose stub unpacks the image in place,
// relocates it and starts it as DOS would have.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec_params.hpp"
#include "io/stream.hpp"
#include "targets/type_job.hpp"

namespace vel {

// What an EXE file gives DOS's loader: the load image, the relocated words,
// the registers and the memory asked for, and what lies behind the image.
struct ExeLayout {
    std::uint32_t header_bytes = 0;  // header size in paragraphs × 16
    std::uint32_t image_end = 0;     // from the page words, capped at the file's length
    std::uint32_t image_length = 0;  // D
    std::uint16_t min_extra = 0, max_extra = 0;
    std::uint16_t ss = 0, sp = 0, ip = 0, cs = 0;
    std::vector<std::uint32_t> relocations;  // linear addresses, ascending
    std::uint32_t relocation_table = 0;      // file offset of the header's relocation table
};

// Reads the header and relocation table of an EXE file held in memory; false
// when the file is too short for its header, the load image would start
// beyond its end or the relocation table does not lie in the file.
bool read_exe_layout(const std::vector<std::uint8_t>& file, ExeLayout& layout);
// The same from the first available bytes of a file of length bytes: all of
// it, or at least its first 0x4FFFB bytes (the most a header and its
// relocation table can reach).
bool read_exe_layout(const std::uint8_t* file, std::size_t available, std::uint32_t length, ExeLayout& layout);

// True when two EXE files load alike: the same load image, relocations (as
// linear addresses, in any order and split), registers, memory needs and
// overlay.
bool exe_loads_identically(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// Status 0, 1 ("WARNING: OVERLAY") or 3 ("CAN'T PACK", also for an MZ file
// that fronts a newer program format).
TypeResult pack_exe(const TypeStreams& io, const TypeJob& job);
// True when the stream holds a packed EXE program as the packer writes it:
// an EXE stub with the header words, parameter area and relocation groups
// the packer gives it, a block of the stub's method and key where they say,
// and the overlay from the end of that block on. The stream is left at its
// start. run_stub, when given, is known beside the library's stubs.
bool packed_exe_layout(Stream& in, const Stub* run_stub = nullptr);
// Status 7 ("NOT AN QZV PACKED FILE") for any other file, or the status of
// unpack_block.
TypeResult unpack_exe(const TypeStreams& io, const TypeJob& job);
// The same from one stream to another with the given codec settings.
int unpack_exe(Stream& in, Stream& out, const UnpackParams& params, const Stub* run_stub = nullptr);
// True when the packed EXE program in io.out unpacks to an EXE that loads
// like the one in io.in.
bool check_exe(const TypeStreams& io, const TypeJob& job);

}  // namespace vel
