// Runs the real vel binary and captures what it prints.
#pragma once

#include <string>
#include <vector>

namespace vel::test {

struct RunResult {
    int exit_code = -1;   // -1 when the program did not exit normally
    int signal = 0;       // the signal that ended it, if any
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs the binary with the arguments (without argv[0]) in the directory cwd
// (the current one when empty).
RunResult run_vel(const std::vector<std::string>& args, const std::string& cwd = {});

// The same with standard output and standard error on a pseudo terminal:
// out is what the terminal showed (both, as the program wrote them).
RunResult run_vel_on_terminal(const std::vector<std::string>& args, const std::string& cwd);

// The same as the unprivileged user nobody (for tests run as root).
RunResult run_as_nobody(const std::vector<std::string>& args, const std::string& cwd);

// The banner every run starts with.
extern const char* const kBanner;

// Replaces the elapsed time "[Nh Nm Ns]" of a totals line by "[T]".
std::string mask_elapsed(const std::string& out);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// VEL_THREADS for the runs of one scope (empty: unset), put back as it was
// afterwards.
class ThreadsSetting {
public:
    explicit ThreadsSetting(const std::string& value);
    ~ThreadsSetting();
    ThreadsSetting(const ThreadsSetting&) = delete;
    ThreadsSetting& operator=(const ThreadsSetting&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
void write_file(const std::string& path, const std::string& text);
std::vector<unsigned char> read_file(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace vel::test
