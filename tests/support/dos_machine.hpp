// A DOS machine for the tests: an 8086 in the unicorn engine with a COM and
// an EXE loader and the int 21h services that packed programs and the test
// programs use. Every emulation runs in a forked child, so that a guest that
// upsets the engine cannot take the test program with it. Also runs programs
// in DOSBox, the real thing, in one batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::test {

// True when this test build has the engine.
bool dos_machine_available();

struct DosRegs {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, sp = 0;
    std::uint16_t ip = 0, cs = 0, ds = 0, es = 0, ss = 0, flags = 0;
};

struct DosOptions {
    // The program's full path, as the environment block carries it and as
    // int 21h AH=3Dh finds it.
    std::string program_path = "C:\\VELTEST\\PROG.EXE";
    // The bytes that opening program_path reads; the program itself when empty.
    std::vector<std::uint8_t> file_on_disk;
    // Opening program_path fails as for a file that is not there.
    bool program_file_missing = false;
    // DOS version that AH=30h reports; below 3 the environment has no path.
    int dos_major = 5;
    // EXE only: give the program its minimum memory instead of all there is.
    bool minimum_memory = false;
    // Takes a snapshot the first time execution reaches CS:IP, CS counted from
    // the program's image segment (the PSP for a COM program, the PSP + 10h
    // for an EXE program); the very first instruction does not count.
    bool stop = false;
    std::uint16_t stop_cs = 0;
    std::uint16_t stop_ip = 0;
    // Takes the snapshot before the first instruction instead.
    bool snapshot_at_start = false;
    // Ends the run at the snapshot instead of going on to the program's end.
    bool end_at_snapshot = false;
    std::uint64_t instruction_limit = 400'000'000;
    int seconds_limit = 120;
};

struct DosRun {
    std::string error;  // empty when the machine saw nothing wrong
    std::uint16_t psp = 0;
    std::uint16_t image_segment = 0;  // the PSP for COM, PSP + 10h for EXE
    std::uint16_t memory_top = 0;     // segment just past the program's memory
    bool snapshot_taken = false;
    DosRegs regs;                      // at the snapshot
    std::vector<std::uint8_t> memory;  // the first 640 KB at the snapshot
    std::uint64_t instructions_to_snapshot = 0;
    std::uint64_t instructions = 0;    // in all
    bool exited = false;
    int exit_code = -1;
    std::string output;  // what went to the screen, handles 1 and 2
};

// Runs a COM (exe false) or EXE program from its file's bytes.
DosRun run_dos(const std::vector<std::uint8_t>& program, bool exe, const DosOptions& options);

// DOSBox ---------------------------------------------------------------------

bool dosbox_available();

struct DosBoxProgram {
    std::string name;  // upper-case 8.3, e.g. "P1.COM"
    std::vector<std::uint8_t> bytes;
};

struct DosBoxResult {
    bool ran = false;  // its errorlevel file was written
    std::string output;
    int errorlevel = -1;
};

// Runs the programs one after another in one DOSBox session, each with its
// output redirected to a file, and reads back what each printed and its
// errorlevel. An empty result when DOSBox could not be run; log gets what
// went wrong.
std::vector<DosBoxResult> run_in_dosbox(const std::vector<DosBoxProgram>& programs, int seconds,
                                        std::string* log);

}  // namespace vel::test
