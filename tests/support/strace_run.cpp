/*
 * Runs the binary through a shell command under strace, with the trace going to a log in its own
 * temporary directory. The log is then read line by line and reduced to call names, which
 * calls_named counts.
 */
#include "strace_run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "run_vel.hpp"

namespace vel::test {

namespace {
constexpr const char* kStrace = "/usr/bin/strace";
}

bool have_strace() { return ::access(kStrace, X_OK) == 0; }

// In "1234  openat(" the digits and spaces end at index 6 and the name at 12, where the
// parenthesis confirms a call. An unfinished call still has its parenthesis, so it counts here and
// its resumption does not.
std::string traced_call_name(const std::string& line) {
    std::size_t at = 0;
    // strace -f puts the thread's id first once a second thread exists.
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    std::size_t end = at;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    // "<... name resumed>", "+++ exited", "--- SIGCHLD": nothing new.
    if (end == at || end >= line.size() || line[end] != '(') return {};
    return line.substr(at, end - at);
}

// dir sits in single quotes and so must not contain one. If the cd fails, strace does not start
// and calls stays empty.
TracedRun run_vel_traced(const std::string& dir, const std::string& args, const std::string& trace) {
    TempDir logs;
    std::string out = logs.file("trace");
    // (The leak check of a sanitizer build cannot work under strace.)
    std::string cmd = "cd '" + dir + "' && ASAN_OPTIONS=detect_leaks=0 " + kStrace + " -f -qq -e trace=" + trace +
                      " -o '" + out + "' '" VEL_BINARY "' " + args + " > /dev/null 2>&1";
    TracedRun run;
    int status = std::system(cmd.c_str());
    run.exit_code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::string name = traced_call_name(line);
        if (!name.empty()) run.calls.push_back(std::move(name));
    }
    return run;
}

// Matches substrings: "stat" also counts newfstatat and statx.
long calls_named(const TracedRun& run, const std::string& part) {
    return static_cast<long>(std::count_if(run.calls.begin(), run.calls.end(), [&](const std::string& name) {
        return name.find(part) != std::string::npos;
    }));
}

}  // namespace vel::test
