// Runs the real vel binary under strace and reads back which system calls it
// made, for tests that bound what a run asks of the host.
#pragma once

#include <string>
#include <vector>

namespace vel::test {

// Whether strace can be run here; a test that needs it skips without it.
bool have_strace();

struct TracedRun {
    int exit_code = -1;              // the program's, -1 when it did not exit normally
    std::vector<std::string> calls;  // the name of every call traced, in the order made
};

// Runs the binary in dir with args (words for the shell, quoted as needed)
// under strace -f, tracing only the calls that trace names (strace's own
// -e trace= list, "%stat,access" say); standard output and error are
// dropped. A call that another thread interrupts appears once.
TracedRun run_vel_traced(const std::string& dir, const std::string& args, const std::string& trace);

// How many of the calls have a name that holds part.
long calls_named(const TracedRun& run, const std::string& part);

// The name of the call on one line of strace -f output ("1234  openat(...) = 3");
// empty for a line that names no new call (a resumption, an exit, a signal).
std::string traced_call_name(const std::string& line);

}  // namespace vel::test
