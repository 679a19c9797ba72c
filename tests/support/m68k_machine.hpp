// 68000 machines for the tests: the unicorn engine's m68k CPU held to a plain
// 68000 (model 0, with an opcode check for the later CPUs' instructions that
// the engine lets through, odd-address word and longword accesses caught in a
// hook), with a loader and the few system services that packed programs and
// the test programs use. Every emulation runs in a forked child, so that a
// guest that upsets the engine cannot take the test program with it.
//
// Raw code: loaded at an even address and called there with distinct values
// in every register; TRAP #0 prints the NUL-ended string at A0; an rts to the
// caller ends the run with D0 as the exit code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

// True when this test build has the engine.
bool m68k_machine_available();

struct M68kRegs {
    std::uint32_t d[8] = {};
    std::uint32_t a[8] = {};  // a[7] is the stack pointer in force
    std::uint32_t pc = 0;
    std::uint16_t sr = 0;
};

struct M68kOptions {
    // Takes a snapshot the first time execution reaches stop_pc (the very
    // first instruction does not count), or before the first instruction.
    bool stop = false;
    std::uint32_t stop_pc = 0;
    bool snapshot_at_start = false;
    // Ends the run at the snapshot instead of going on to the program's end.
    bool end_at_snapshot = false;
    // The memory kept with the snapshot: [from, from + length).
    std::uint32_t keep_from = 0;
    std::uint32_t keep_length = 0;
    // Writes into [guard_from, guard_to) are errors (memory the program was
    // not given).
    std::uint32_t guard_from = 0;
    std::uint32_t guard_to = 0;
    std::uint64_t instruction_limit = 200'000'000;
    int seconds_limit = 60;
};

struct M68kRun {
    std::string error;  // empty when the machine saw nothing wrong
    bool snapshot_taken = false;
    M68kRegs regs;      // at the snapshot
    Bytes memory;       // the kept memory at the snapshot
    std::uint64_t instructions_to_snapshot = 0;
    std::uint64_t instructions = 0;  // in all
    bool exited = false;
    int exit_code = -1;
    M68kRegs exit_regs;  // when it exited
    std::string output;
};

// The machine's memory: 4 MB from address 0.
inline constexpr std::uint32_t kM68kMemory = 0x400000;
// Where raw code finds its stack pointer on entry, and the return address it
// finds there (an rts to it ends the run).
inline constexpr std::uint32_t kRawStackTop = 0x3FF000;
inline constexpr std::uint32_t kRawReturn = 0x3FFF00;

// The registers raw code is entered with (A7 aside).
M68kRegs raw_entry_registers();

// Runs raw code from its bytes, loaded at load (even) and entered at load +
// entry. Memory outside the code is filled with fill.
M68kRun run_raw_68000(const Bytes& code, std::uint32_t load, std::uint32_t entry, const M68kOptions& options,
                      std::uint8_t fill = 0xA5);

// Atari ST programs --------------------------------------------------------
//
// The loader puts the basepage at kStBasepage and the text behind it, loads
// text and data, applies the fixup list unless the absolute flag is set,
// clears the BSS, fills the basepage (TPA from the basepage up to kStStack,
// segment starts and lengths, the DTA at +0x80) and starts the text in user
// mode with the registers of raw_entry_registers (A7 aside), SP at
// kStStack - 8, a return address there (an rts to it ends the run with D0)
// and the basepage address at 4(SP). GEMDOS (trap #1): Cconws, Mshrink,
// Pterm0 and Pterm; any other function is an error.
inline constexpr std::uint32_t kStBasepage = 0x1000;
inline constexpr std::uint32_t kStText = kStBasepage + 256;
inline constexpr std::uint32_t kStStack = 0x3F0000;
M68kRun run_st_program(const Bytes& file, const M68kOptions& options, std::uint8_t fill = 0xA5);

// The first instruction at or after pc that a plain 68000 does not have, as
// text, or empty (used by the machines' opcode check; exposed for its test).
std::string beyond_68000(const std::uint8_t* code, std::size_t size);

// Test programs ------------------------------------------------------------

// True when binutils for the 68000 (m68k-linux-gnu-as, -ld, -objcopy) are on
// the path.
bool m68k_tools_available();

// Assembles a source text with -m68000, linked at address 0, into its bytes;
// files are written beside the source first (for .incbin and .include). An
// empty result, with the tools' messages in error, when that failed.
Bytes assemble_m68k(const std::string& source, const std::vector<std::pair<std::string, Bytes>>& files = {},
                    std::string* error = nullptr);

// Assembles an ST program (sections .text, .data and .bss) into a program
// file: with the fixup list of its absolute references, or, when absolute,
// with the absolute flag set (it may then have no absolute references).
Bytes assemble_st_program(const std::string& source, bool absolute, std::string* error = nullptr);

}  // namespace vel::test
