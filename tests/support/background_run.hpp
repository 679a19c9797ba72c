// Runs of the real binary in the background, for tests that act on a run
// while it works (signals, runs side by side) or must bound its time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vel::test {

struct Child {
    pid_t pid = -1;
    std::string out_path;  // standard output and error together
};

// Starts the binary with the arguments in cwd, its output going to the file
// log (keep it outside the tree the run works on). The ending signals and
// the signal mask are put back to their defaults; setup then runs in the
// child before the binary (limits, process group, user).
Child start_vel(const std::vector<std::string>& args, const std::string& cwd, const std::string& log,
                const std::function<void()>& setup = {});

// Waits for the child at most the given time, then kills it; the wait
// status, or -1 when it had to be killed.
int wait_child(const Child& c, std::chrono::seconds limit = std::chrono::seconds(60));

// What the child printed.
std::string log_of(const Child& c);

}  // namespace vel::test
