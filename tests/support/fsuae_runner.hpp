// Amiga programs on an emulated Amiga: FS-UAE booting its built-in AROS ROM
// from a host directory mounted as DH0, headless under a private Xvfb.
//
// One boot runs a list of hunk load files from the shell of the boot
// script, one after the other, each with its output redirected to its own
// file and its return code recorded; the last step leaves the emulator
// through its exit trap. A guest that crashes shows it in the emulator's
// log (an illegal instruction, an exception, a software failure alert or a
// second reset); the run is then ended at once, the crashed program is
// reported as not ran with those log lines, and the programs behind it run
// in a fresh boot. A program that hangs without a sign is ended by its time
// limit in the same way.
//
// The X server is started on the first run and stopped when the test
// program ends. Each boot has its own directories and configuration, so
// runs from several test programs (or threads) at once do not meet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

enum class AmigaModel {
    A500,   // cycle-exact 68000, 512 KB chip and 512 KB slow memory
    A1200,  // cycle-exact 68020 with its instruction cache, 2 MB chip memory
};

const char* amiga_model_name(AmigaModel model);

// True when fs-uae and Xvfb are on the path.
bool fsuae_available();

struct AmigaRunResult {
    bool ran = false;      // the program ended and its return code was recorded
    std::string output;    // what it wrote to Output(), byte for byte
    int return_code = -1;  // its D0 on return, as the shell's RC saw it
    std::string error;     // why it did not run (crash lines from the log, boot failure, time limit)
};

// A program and the argument line the shell gives it (no quotes or line
// breaks in it; the shell adds the line break).
struct AmigaProgram {
    Bytes hunk_file;
    std::string arguments;
};

// How long a run may take. A program that has not ended program_seconds
// after it began counts as hung (in warp mode the test programs take far
// less than a second); a boot that has not ended boot_seconds after it began
// is ended whatever it was doing. After max_failures programs that did not
// run, the rest are not tried (a stub that hangs on every program would
// otherwise cost a boot and a time limit each). A program that hangs with
// no crash in the log is tried again in hang_retries fresh boots before it
// counts as hung: a crash is the program's, a stall may be the host's.
struct AmigaLimits {
    int boot_seconds = 240;
    int program_seconds = 20;
    int max_failures = 4;
    int hang_retries = 1;
};

// Runs one program in a boot of its own.
AmigaRunResult run_on_amiga(const Bytes& hunk_file, AmigaModel model);

// Runs the programs in their order, in as few boots as crashes allow; one
// result for each program.
std::vector<AmigaRunResult> run_on_amiga(const std::vector<AmigaProgram>& programs, AmigaModel model,
                                         const AmigaLimits& limits = {});
std::vector<AmigaRunResult> run_on_amiga(const std::vector<Bytes>& hunk_files, AmigaModel model,
                                         const AmigaLimits& limits = {});

}  // namespace vel::test
