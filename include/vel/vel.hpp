// libvel: packing, unpacking and verifying files of the retro machines in
// memory, with the same code and to the same bytes as the vel program.
//
//   vel::lib::Options o;
//   o.type = vel::lib::FileType::pc;   // DOS EXE or COM, told by the bytes
//   o.method = 2;
//   vel::lib::Result r = vel::lib::pack(program, o);
//   if (r.packed()) write(r.bytes);     // a packed program that runs as before
//
// Every call works on the buffer it is given and returns everything in its
// result: nothing is printed, nothing is kept between calls, no file is
// touched, and no call ends the process. Calls may be made from several
// threads at once. Link with find_package(vel) and vel::vel (C++20).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vel::lib {

// What a buffer holds, as the program's -f letters name them.
enum class FileType : std::uint8_t {
    data,    // d: any file, packed into one packed block
    pc,      // p: a DOS program; "MZ" at the start makes it an EXE, anything else a COM
    amiga,   // a: an Amiga hunk executable
    st,      // s: an Atari ST program
    m68000,  // m: raw 68000 code, entered exec_offset bytes in
    lynx,    // l: an Atari Lynx record file (never keyed, never self-verifying)
};

// The outcome of a call. The values up to wrong_key are the program's
// per-file status codes; the others are the library's own.
enum class Status : int {
    ok = 0,
    overlay = 1,             // packed, but the program has an overlay, which was kept unpacked
    storing = 2,             // force: the data did not shrink and went in the stored form
    cant_pack = 3,           // too small, would not shrink, or not of the type: nothing was made
    already_packed = 4,      // the buffer is packed already (packed data or a packed program)
    packed_crc_error = 5,    // the packed stream is damaged
    unpacked_crc_error = 6,  // the unpacked bytes do not check out
    not_packed = 7,          // the buffer is not a packed file of the type
    overlay_hunk = 8,        // an Amiga overlay hunk: cannot be packed
    unexpected_hunk = 9,     // an Amiga hunk of a kind that cannot be packed
    key_required = 11,       // the file is keyed and no key was given
    wrong_key = 12,          // the key given is not the file's
    bad_options = 100,       // the options are not usable (see Result::message)
    failed = 101,            // an error ended the work (see Result::error and Result::message)
};

// The status's name as written above ("ok", "cant_pack", ...).
const char* status_name(Status status);

struct Options {
    FileType type = FileType::data;
    int method = 1;                // 1 or 2 (2 packs tighter and unpacks faster on the machine)
    std::uint16_t key = 0;         // 0: none; for unpacking, the key to check and use
    bool self_verify = false;      // programs: the stub checks the CRCs as it unpacks
    bool best = false;             // the parse that costs fewest bits: smaller, slower, same format
    bool force = false;            // pack small files too and keep output that did not shrink
    std::uint32_t exec_offset = 0; // 68000: where the code is entered, an even offset within it
};

struct Result {
    Status status = Status::failed;
    // pack: the packed file when packed() holds, else empty.
    // unpack: the unpacked file when the status is ok, else empty.
    // verify: always empty.
    std::vector<std::uint8_t> bytes;
    // The file's lengths unpacked and packed. When nothing was made, both
    // are the length of the buffer given.
    std::uint64_t unpacked_length = 0;
    std::uint64_t packed_length = 0;
    // When the status is failed: the program's error code (8 a read past the
    // end of a truncated file, 6 memory, ...); 0 otherwise.
    int error = 0;
    // When the status is failed or bad_options: what went wrong.
    std::string message;

    // pack: bytes holds a packed file (ok, overlay or storing).
    bool packed() const { return status == Status::ok || status == Status::overlay || status == Status::storing; }
    // unpack and verify: the file unpacked and every check passed.
    bool ok() const { return status == Status::ok; }
};

// Packs the buffer as the pack command packs a file. A packed result has been
// unpacked again and found to give the input's bytes.
Result pack(std::span<const std::uint8_t> input, const Options& options);

// Unpacks a packed file of the type (method and key place from its header;
// options.key when it is keyed; method, best and force are not used).
Result unpack(std::span<const std::uint8_t> packed, const Options& options);

// Unpacks the packed file and checks it by its CRCs, keeping nothing: the
// status and the lengths. A packed program's own key serves when
// options.key is 0.
Result verify(std::span<const std::uint8_t> packed, const Options& options);

// The library's version, as the program's banner gives it ("2.14").
const char* version();

}  // namespace vel::lib
