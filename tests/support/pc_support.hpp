// Helpers of the PC target tests: test programs assembled with nasm (and C
// programs compiled with bcc), packing and unpacking through the PC type
// handlers on memory streams, and the comparison of a packed program's start
// with DOS's start of the original.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/dos_machine.hpp"
#include "tests/support/type_runs.hpp"

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

bool nasm_available();
bool bcc_available();

// Assembles tests/pc_programs/<source> with the given -D definitions; an
// empty result (and the message in error) when nasm failed.
Bytes assemble(const std::string& source, const std::vector<std::string>& defines = {},
               std::string* error = nullptr);

// Compiles a C source text into an 8086 COM program with bcc -ansi -Md.
Bytes compile_c(const std::string& c_source, std::string* error = nullptr);

// The test EXE programs are assembled as a flat description: a block of
// words (entry IP, entry CS, SS, SP, minimum and maximum extra paragraphs,
// relocation count) and the image's length as a longword, padded to 32
// bytes; the image; then one longword per relocated word (its offset in the
// image). This builds the EXE
// file from it, with the relocation table behind a header of header_paras
// paragraphs (at least what the table needs) and the overlay appended.
Bytes exe_from_flat(const Bytes& flat, std::uint16_t header_paras = 0, const Bytes& overlay = {});

// An EXE program whose load image is the given bytes, entered at 0:0, with
// 256 bytes of stack behind the image, 16 paragraphs of minimum and maximum
// memory, no relocations and a header of header_paras paragraphs (at least 2).
Bytes exe_from_image(const Bytes& image, std::uint16_t header_paras = 2);

// Deterministic data that packs about as well as program data does.
Bytes test_data(std::size_t size, std::uint32_t seed);
// Writes bytes to a temporary file that lives as long as the test program;
// returns its path, quoted for nasm's -D.
std::string data_file(const Bytes& bytes);

// The job of "p -fp -m<method> [-k<key>] [-v]".
TypeRun set_pc_run(int method, std::uint16_t key, bool verify);

struct PackOutcome {
    int status = -1;
    Bytes file;           // what the packer wrote
    bool checked = false;  // the type's check accepted it
    std::string stub_name;  // the stub put in front
    std::uint32_t stub_length = 0;
};

// Packs a PC program (EXE when it starts with "MZ") as the run says, on
// memory streams, and runs the type's check (unless told not to).
PackOutcome pack_pc(const TypeRun& run, const Bytes& program, bool check = true);

// Unpacks a packed PC program with the run's key in force.
Bytes unpack_pc(const TypeRun& run, const Bytes& packed, int* status);

// The first difference between DOS's start of the original program and the
// packed program's jump into it (load image, PSP, CS:IP, SS:SP, DS, ES, AX,
// BX, the direction and interrupt flags); empty when there is none.
std::string start_difference(const DosRun& original, const DosRun& packed, const Bytes& original_file,
                             bool exe, bool ax_bx = true);

// Runs the original program from its start and the packed one up to its
// jump into the original, then both to their ends; the first thing that
// differs (or that went wrong), or empty. instructions, when given, gets the
// instructions the packed program ran before the jump.
struct CompareOptions {
    bool minimum_memory = true;
    std::string program_path = "C:\\VELTEST\\PROG.EXE";
    int dos_major = 5;
    // Whether AX and BX must be 0 at the jump (other packers leave them).
    bool ax_bx = true;
};
std::string compare_runs(const Bytes& original, const Bytes& packed, const CompareOptions& options = {},
                         std::uint64_t* instructions = nullptr);

}  // namespace vel::test
