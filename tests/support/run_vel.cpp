/*
 * Starts a program as a child process, collects its output until both streams close, then reaps it
 * and turns the wait status into an exit code or a signal. Pipes keep standard output and standard
 * error apart; the pseudo terminal variant merges them. Every run ends in exec_in on the child's
 * side and wait_for on the parent's. The rest prepares and reads what runs work on: a temporary
 * directory, whole files and the VEL_THREADS variable, which children inherit through the
 * environment.
 */
#include "run_vel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace vel::test {

const char* const kBanner = "VELMORA 2.14  packer and archiver for retro machines\n\n";

namespace {
// In the child: goes to cwd and runs the program; never returns.
[[noreturn]] void exec_in(const std::vector<std::string>& argv_in, const std::string& cwd) {
    // A failed chdir or execv shows up in the parent as exit code 127. _exit skips the exit
    // handlers and stdio buffers copied from the parent, which exit would run and flush a second
    // time.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    // execv wants writable char pointers, so they point into this copy, which must not change once
    // they are taken.
    std::vector<std::string> copy = argv_in;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Sets only the field that applies: a program killed by signal 11 gives signal 11 and leaves
// exit_code at -1.
void wait_for(pid_t pid, RunResult& r) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

RunResult run_program(const std::vector<std::string>& argv_in, const std::string& cwd) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        exec_in(argv_in, cwd);
    }
    // The parent must drop its write ends, or the reads below would never see end of file after
    // the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    // Both pipes are polled together because a child blocked on one full pipe would hang if the
    // parent were waiting on the other.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (auto& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                close(f.fd);
                // poll ignores negative descriptors, so a finished pipe stays in the array without
                // waking it again.
                f.fd = -1;
                --open_fds;
                continue;
            }
            (f.fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    wait_for(pid, r);
    return r;
}
}  // namespace

RunResult run_vel(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{VEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
}

RunResult run_vel_on_terminal(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{VEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty");
    // forkpty has already made the terminal the child's standard input, output and error.
    if (pid == 0) exec_in(argv, cwd);
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has gone
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    wait_for(pid, r);
    return r;
}

RunResult run_as_nobody(const std::vector<std::string>& args, const std::string& cwd) {
    // setpriv replaces itself with the binary, so the exit status is the program's own. The change
    // to cwd happens before the user is switched.
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
}

// For example, "[0h 1m 23s]" becomes "[T]"; each match in the text is replaced.
std::string mask_elapsed(const std::string& out) {
    static const std::regex elapsed(R"(\[\d+h \d+m \d+s\])");
    return std::regex_replace(out, elapsed, "[T]");
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so tmpl
    // then holds the real name.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vel-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again so that read-only fixtures go too.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // This comes before the increment, which is what opens a directory to descend into it.
        // Errors go to ec, as a destructor must not throw.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this check catches that as well as a
    // failed write.
    if (!f) throw std::runtime_error("write " + path);
}

void write_file(const std::string& path, const std::string& text) {
    write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("read " + path);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // stat follows links: a directory counts as existing, a dangling link does not.
    return ::stat(path.c_str(), &st) == 0;
}

namespace {
void set_threads(const std::string& value) {
    if (value.empty())
        ::unsetenv("VEL_THREADS");
    else
        ::setenv("VEL_THREADS", value.c_str(), 1);
}
}  // namespace

ThreadsSetting::ThreadsSetting(const std::string& value) {
    // The old value is copied before set_threads runs, since changing the environment can
    // invalidate the pointer from getenv.
    if (const char* old = std::getenv("VEL_THREADS")) old_ = old, had_ = true;
    set_threads(value);
}

ThreadsSetting::~ThreadsSetting() { set_threads(had_ ? old_ : std::string()); }

}  // namespace vel::test
