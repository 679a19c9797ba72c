// What the PC stubs (COM and EXE alike) need beside the unpacked program.
#pragma once

#include <cstdint>

namespace vel {

// Bytes of work area a PC stub needs above its own part and its stack: 512
// for a V stub (the CRC table), else 384 for method 1 (its code tables) and 0
// for method 2.
constexpr std::uint32_t pc_work_allowance(int method, bool verifying) {
    return verifying ? 512 : method == 1 ? 384 : 0;
}

// Bytes that the PC stubs of a method need beyond the packed block's leeway
// when they place the packed stream (see the in-place tests).
constexpr std::uint32_t pc_leeway_margin(int method) { return method == 1 ? 2 : 0; }

}  // namespace vel
