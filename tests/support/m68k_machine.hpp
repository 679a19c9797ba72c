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
    // Amiga programs: the exec version in ExecBase (the word at 20), the
    // argument line (D0/A0 on entry), the order the loader places the
    // segments in (0: in hunk order, upward; else shuffled by this seed),
    // and, when stop_segment is 0 or more, a snapshot the first time
    // execution reaches that segment's first byte (as stop_pc would).
    // guard_segments makes every write outside the segments' data, the
    // stack and AllocMem's memory an error.
    std::uint16_t exec_version = 40;
    std::string arguments = "ONE two\n";
    std::uint32_t segment_order = 0;
    int stop_segment = -1;
    bool guard_segments = false;
    // The CPU: 68000 (the engine held to a plain 68000, with the opcode
    // check), or 68020 or 68030 (the engine's own models, which scale
    // indexes and run the later instructions; no opcode check). An ST
    // program on a 68020 or 68030 is also served XBIOS Supexec.
    int cpu = 68000;
    // The instruction count of the last write into [watch_from, watch_to)
    // goes to run.last_watched_write.
    std::uint32_t watch_from = 0;
    std::uint32_t watch_to = 0;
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
    // Amiga programs: per segment, in hunk order, the address of its first
    // data byte and its memory in bytes (size-table entry x 4); at the
    // snapshot, every segment's memory; the exec and dos.library calls
    // served, in order ("OpenLibrary dos.library", "Output", "Write",
    // "CloseLibrary", "CacheClearU", "AllocMem", "FreeMem", "FindTask").
    std::vector<std::uint32_t> segments;
    std::vector<std::uint32_t> segment_bytes;
    std::vector<Bytes> segment_memory;
    std::vector<std::string> calls;
    // ST programs on a 68020 or 68030: the instruction count at each XBIOS
    // Supexec call (its trap); every value written to the CACR (movec) and
    // the instruction count then. Any machine: the count at the last write
    // into the watched memory (0: none).
    std::vector<std::uint64_t> supexec_at;
    std::vector<std::uint32_t> cacr_written;
    std::vector<std::uint64_t> cacr_written_at;
    std::uint64_t last_watched_write = 0;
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
// Pterm0 and Pterm; any other function is an error. XBIOS (trap #14) only
// on a 68020 or 68030 (options.cpu), and only Supexec (38): its routine runs
// in supervisor mode on a stack of its own and returns by rts; the caller
// goes on in user mode with the routine's D0, and D1-D2/A0-A2 changed (as
// the system may). A 68000 ST has no XBIOS here, as under Hatari's own
// loader: trap #14 is an error. On every model, a lea with a scaled brief
// index passes (a 68000 ignores the scale: how a program tells the CPUs
// apart).
inline constexpr std::uint32_t kStBasepage = 0x1000;
inline constexpr std::uint32_t kStText = kStBasepage + 256;
inline constexpr std::uint32_t kStStack = 0x3F0000;
M68kRun run_st_program(const Bytes& file, const M68kOptions& options, std::uint8_t fill = 0xA5);

// Amiga load files -----------------------------------------------------------
//
// The loader reads the hunk file (header, size table, code, data and BSS
// hunks, RELOC32, symbols and debug blocks passed over), gives every hunk
// its size-table entry x 4 bytes of memory, 8-byte aligned, at distinct
// addresses with gaps between them (chip hunks, bit 30, below kAmigaChipEnd,
// the others above), clears that memory, copies the data, applies the
// relocations and links the segments: a size longword (bytes + 8) and the
// BPTR of the next segment's link before each segment's bytes. The first
// segment is entered as a subroutine in user mode: D0 = the argument line's
// length, A0 = its address, the other registers as raw_entry_registers, SP
// at kAmigaStack - 8 with the return address there (an rts to it ends the
// run with D0 as the return code) and the stack size at 4(SP). ExecBase
// (its address at 4) serves AllocMem, FreeMem, FindTask, OpenLibrary
// (dos.library only), CloseLibrary and CacheClearU; dos.library serves
// Output and Write (to run.output); any other call is an error. Memory
// outside the segments holds fill.
inline constexpr std::uint32_t kAmigaChipEnd = 0x200000;
inline constexpr std::uint32_t kAmigaStack = 0x3F0000;
inline constexpr std::uint32_t kAmigaStackSize = 0x8000;
inline constexpr std::uint32_t kAmigaArguments = 0x3800;  // where A0 points on entry
M68kRun run_amiga_program(const Bytes& hunk_file, const M68kOptions& options, std::uint8_t fill = 0xA5);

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

// Assembles an Amiga program into a hunk file: every non-empty section
// whose name begins with .text (a code hunk), .data (data) or .bss (BSS),
// in the order the object file has them (so .text, .data and .bss first,
// then others as the source names them: ".text.more", ".data.tables", ...),
// becomes one hunk; a name that ends in "_chip" or "_fast" sets that memory
// flag in its size-table entry. Absolute references between the sections
// become RELOC32 groups. The first hunk is entered.
Bytes assemble_amiga_program(const std::string& source, std::string* error = nullptr);

// The same two from a relocatable object file (the assembler's, or one that
// ld -r made of several objects) instead of a source text.
Bytes link_st_program(const Bytes& object, bool absolute, std::string* error = nullptr);
Bytes link_amiga_program(const Bytes& object, std::string* error = nullptr);

}  // namespace vel::test
