// The depack routines of depack/ run on the tests' emulated CPUs: a small
// driver loads the registers, calls the routine on a packed block laid in
// memory apart from the output or inside it (in place), and stops right
// after the call. What came out, the registers against the routine's
// contract and every byte of memory that changed outside the output are
// reported. Used by the tests and the depack bench.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

enum class DepackCpu { m68000, i8086 };

const char* depack_cpu_name(DepackCpu cpu);

// The routine's bytes as depack/build_depack.sh built them; empty when its
// assembler was missing from the build (or the machine is missing here).
Bytes depack_routine(DepackCpu cpu, int method);

struct DepackPlacement {
    // Empty: the block lies apart, below the output. Else the block lies in
    // the output's memory, with its last byte room - 1 bytes past the
    // output's last byte: the stream ends at output + length + room.
    std::optional<std::uint32_t> in_place_room;
    // Added to the block's and the output's addresses: odd values put them
    // at odd addresses.
    std::uint32_t skew = 1;
};

struct DepackRun {
    std::string error;       // what went wrong in the machine or the driver
    std::int64_t result = 0;  // D0, or DX:AX, as a signed 32-bit value
    bool carry = false;       // the 8086's CF on return
    Bytes output;             // the output's memory, expected_length bytes
    std::string registers;    // the first register not as the contract says
    std::string stray_write;  // the first changed byte outside the output and the stack
    std::uint64_t instructions = 0;  // in the routine, call and return included
};

// The data as one block of the method (0: stored), whole whatever its size
// (no limit cuts the packer short), and the full leeway.
struct DepackBlock {
    Bytes block;
    std::uint32_t leeway = 0;
};
DepackBlock depack_block(const Bytes& data, int method, std::uint16_t key = 0);

// Runs the routine on the block; expected_length is how many bytes of the
// output's memory are taken as the output (the rest must stay as it was).
DepackRun run_depack(DepackCpu cpu, int method, const Bytes& block, std::uint32_t expected_length,
                     const DepackPlacement& placement = {});

}  // namespace vel::test
