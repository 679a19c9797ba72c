/*
 * Runs Amiga programs in the fs-uae emulator and collects their output and return codes.
 * run_on_amiga() calls boot() in a loop: a boot takes the remaining programs in order from one
 * startup script, and when one crashes or hangs, the next boot begins behind it. The emulated
 * shell and the host talk through files on a shared directory drive, whose appearance tells boot()
 * which program has begun or ended, while LogWatch reads the emulator's log for signs of a crash.
 * The emulator draws on a private X server that is started at first need and shared by later
 * boots.
 */
#include "fsuae_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/run_vel.hpp"

// POSIX leaves it to the program to declare this; boot() copies the environment from it.
extern char** environ;

namespace vel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Leaves the emulator through UAE's trap: move.l #13,-(sp); jsr $F0FF60; rts.
// The shell has a script command called quit, so the file has another name.
const Bytes kEndRunCode = {0x2F, 0x3C, 0x00, 0x00, 0x00, 0x0D, 0x4E, 0xB9, 0x00, 0xF0, 0xFF, 0x60, 0x4E, 0x75, 0x00, 0x00};

// Wraps raw code as an AmigaDOS load file with a single code hunk and no relocations. Sizes are
// counted in big-endian longs, so the code is padded with zeros to a multiple of four: 14 bytes
// give (14 + 3) / 4 = 4 longs and two bytes of padding. kEndRunCode's 16 bytes need none and make
// a file of 32 + 16 + 4 = 52 bytes.
Bytes single_code_hunk(const Bytes& code) {
    const std::uint32_t longs = static_cast<std::uint32_t>((code.size() + 3) / 4);
    Bytes out;
    auto put = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    // Header, no resident libraries, one hunk in the table, first and last hunk both 0, its size;
    // then the code block's own mark and its size again.
    for (std::uint32_t v : {0x3F3u, 0u, 1u, 0u, 0u, longs, 0x3E9u, longs}) put(v);
    out.insert(out.end(), code.begin(), code.end());
    out.resize(out.size() + (longs * 4 - code.size()), 0);
    put(0x3F2);
    return out;
}

bool on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string file = dir + "/" + name;
        if (access(file.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The result can be three characters longer than n, because of the dots that mark the cut.
std::string tail(const std::string& text, std::size_t n) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// Meant for a forked child before its exec. When the file cannot be opened, fd stays as it was.
void redirect(int fd, const char* path, int flags) {
    const int f = open(path, flags, 0644);
    if (f >= 0) {
        dup2(f, fd);
        close(f);
    }
}

// The private X server: one for the test program, on a display it picks
// itself (-displayfd), so that several test programs at once never meet.
// It is told to go when the process that started it ends, and stopped by
// its PID at exit.
class XServer {
public:
    ~XServer() {
        // A forked child that ends through exit() must not take the server
        // with it.
        if (pid_ > 0 && getpid() == owner_) {
            // SIGTERM first, then up to about five seconds of waiting. Once the loop has reaped
            // the child, the waitpid below returns -1 and not 0, so SIGKILL goes out just when the
            // server is still running.
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }

    // ":N", or empty with the reason in error.
    std::string display(std::string* error) {
        // The lock makes threads that ask at the same time wait for the one start. started_ is set
        // before the attempt, so a failed start is not repeated: later calls return empty with the
        // same reason.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            start();
        }
        if (display_.empty() && error) *error = error_;
        return display_;
    }

private:
    // Forks Xvfb and waits for the display number it writes to the pipe, "99\n" becoming ":99". On
    // return either display_ or error_ is set.
    void start() {
        int fds[2];
        // Close-on-exec keeps the pipe out of other programs that are started meanwhile; a stray
        // copy of the write end would hide the end of file that tells of a dead server.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "no pipe for Xvfb";
            return;
        }
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            error_ = "no fork for Xvfb";
            return;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The parent may have ended before prctl took effect, in which case no signal would
            // ever come. _exit, unlike exit, runs none of the destructors copied from the test
            // program.
            if (getppid() != parent) _exit(127);
            redirect(0, "/dev/null", O_RDONLY);
            redirect(1, "/dev/null", O_WRONLY);
            redirect(2, "/dev/null", O_WRONLY);
            const int fd = dup(fds[1]);  // without close-on-exec
            const std::string fdtext = std::to_string(fd);
            execlp("Xvfb", "Xvfb", "-displayfd", fdtext.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent must drop its write end, or the read below would never see end of file when
        // Xvfb fails to start.
        close(fds[1]);
        // Recorded before the wait, so that the destructor also stops a server that never reported
        // a display.
        pid_ = pid;
        owner_ = parent;
        std::string number;
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < give_up) {
            pollfd p{fds[0], POLLIN, 0};
            // Wakes at least every 200 ms to look at the 30 second limit; a timeout or an
            // interrupted poll just goes round again.
            if (poll(&p, 1, 200) <= 0) continue;
            char c;
            const ssize_t n = read(fds[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') break;
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) {
            error_ = "Xvfb did not start";
            return;
        }
        display_ = ":" + number;
    }

    std::mutex mutex_;
    bool started_ = false;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    std::string display_;
    std::string error_;
};

// Built on the first call and destroyed at normal exit, which is what stops the server.
XServer& x_server() {
    static XServer server;
    return server;
}

// Reads the emulator's log as it grows and notes the signs of a crashed
// guest, up to the moment the exit trap is taken (what follows that is the
// emulator winding down).
class LogWatch {
public:
    explicit LogWatch(std::string path) : path_(std::move(path)) {}

    // Opens the file afresh at each call and goes on from offset_; a log that does not exist yet
    // is no error. The text may end in the middle of a line, so the unfinished rest stays in
    // pending_ until a later call brings its newline.
    void poll() {
        std::ifstream f(path_, std::ios::binary);
        if (!f) return;
        f.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        offset_ += chunk.size();
        pending_ += chunk;
        std::size_t start = 0, end;
        while ((end = pending_.find('\n', start)) != std::string::npos) {
            line(pending_.substr(start, end - start));
            start = end + 1;
        }
        pending_.erase(0, start);
    }

    bool crashed() const { return !crash_.empty(); }
    const std::string& crash() const { return crash_; }

private:
    // The address ranges of the Kickstart ROM. 00F8032A lies in the second one, so an illegal
    // instruction there is not held against the guest.
    static bool in_rom(std::uint32_t address) {
        return (address >= 0xE00000 && address < 0xE80000) || address >= 0xF80000;
    }

    // Strips the alert box's "#" frame and blanks, and joins the lines with newlines. A line with
    // nothing left is taken as it is, since substr(npos) would throw.
    void note(const std::string& text) {
        std::string t = text;
        while (!t.empty() && (t.back() == '.' || t.back() == '\r' || t.back() == ' ' || t.back() == '#')) t.pop_back();
        std::size_t first = t.find_first_not_of(" #");
        crash_ += (crash_.empty() ? "" : "\n") + (first == std::string::npos ? t : t.substr(first));
    }

    // Sorts one complete log line. The quit mark is looked for first and is final: lines after it
    // are ignored, even those that look like a crash.
    void line(const std::string& l) {
        if (quit_) return;
        if (l.find("uae_quit") != std::string::npos) {
            quit_ = true;
            return;
        }
        if (l.rfind("Illegal instruction:", 0) == 0) {
            // "Illegal instruction: 4e7b at 00F8032A -> ...": the ROM probes
            // for later CPUs at boot; anything else is the guest's.
            const std::size_t at = l.find(" at ");
            // A line without " at " counts as address 0, which is outside the ROM, and so is
            // noted.
            const std::uint32_t address =
                at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::strtoul(l.c_str() + at + 4, nullptr, 16));
            if (!in_rom(address)) note(l);
        } else if (l.rfind("Exception ", 0) == 0 && l.size() > 10 && l[10] >= '0' && l[10] <= '9') {
            note(l);
        } else if (l.find("Software Failure") != std::string::npos || l.find("Guru Meditation") != std::string::npos ||
                   l.find("Task : ") != std::string::npos || l.find("Error: 0x") != std::string::npos) {
            note(l);
        } else if (l.rfind("Reset at ", 0) == 0) {
            // The first reset is the normal power-on; from the second on it is the guest's doing.
            if (resets_++ > 0) note("the machine reset itself: " + l);
        }
    }

    std::string path_;
    std::size_t offset_ = 0;
    std::string pending_;
    std::string crash_;
    bool quit_ = false;
    int resets_ = 0;
};

// The second kill covers the moment before timeout has made its group, when there is no group with
// that number yet.
void end_group(pid_t pid, int sig) {
    kill(-pid, sig);  // timeout leads its own process group, the emulator in it
    kill(pid, sig);
}

// What one boot achieved. failure is empty exactly when all the programs given to the boot ended
// with a readable return code.
struct Boot {
    std::vector<AmigaRunResult> finished;  // the programs that ended, from the first on
    bool next_started = false;             // the program behind them began
    std::string crash;                     // crash lines from the log
    std::string failure;                   // why the boot ended without them all
    bool hung = false;                     // the program behind them ran past its limit, with no crash seen
};

// Boots once with the programs from index from on, which must be below programs.size(). Files on
// the drive are numbered from 1 within the boot: with from = 2, P1 is programs[2].
Boot boot(const std::vector<AmigaProgram>& programs, std::size_t from, AmigaModel model, const AmigaLimits& limits) {
    const int seconds = limits.boot_seconds;
    Boot result;
    std::string error;
    const std::string display = x_server().display(&error);
    if (display.empty()) {
        result.failure = error;
        return result;
    }
    TempDir dir;
    const std::string dh0 = dir.file("dh0");
    fs::create_directories(dh0 + "/S");
    fs::create_directories(dh0 + "/C");
    fs::create_directories(dir.file("base"));
    fs::create_directories(dir.file("home"));
    write_file(dh0 + "/C/EndRun", single_code_hunk(kEndRunCode));
    // A crashed guest may reset and boot again: the script then leaves at
    // once instead of running the programs a second time.
    std::string script =
        "FailAt 100\n"
        "If EXISTS DH0:booted\n"
        "  DH0:C/EndRun\n"
        "EndIf\n"
        "Echo \"booted\" >DH0:booted\n";
    const std::size_t count = programs.size() - from;
    for (std::size_t k = 1; k <= count; ++k) {
        const std::string n = std::to_string(k);
        const AmigaProgram& p = programs[from + k - 1];
        write_file(dh0 + "/P" + n, p.hunk_file);
        // The shell makes O<n> when it starts the program and R<n> once the program has returned,
        // so O without R means it is still running or never came back. FailAt 100 above keeps the
        // script going after return codes below 100.
        script += "DH0:P" + n + " >DH0:O" + n + (p.arguments.empty() ? "" : " " + p.arguments) + "\n";
        script += "Echo \"rc=$RC\" >DH0:R" + n + "\n";
    }
    // Ends the emulator as soon as the last program is done, instead of leaving it at an idle
    // shell until the time limit.
    script += "DH0:C/EndRun\n";
    write_file(dh0 + "/S/Startup-Sequence", script);
    const std::string config = dir.file("run.fs-uae");
    // log_flush lets LogWatch see lines while the emulator runs, and base_dir decides where the
    // log lies, so the path given to LogWatch must follow it.
    write_file(config, std::string("[fs-uae]\n") + "amiga_model = " + amiga_model_name(model) + "\n" +
                           "hard_drive_0 = " + dh0 + "\n" +
                           "hard_drive_0_label = DH0\n"
                           "headless = 1\n"
                           "warp_mode = 1\n"
                           "audio_driver = null\n"
                           "uae_sound_output = none\n"
                           "log_flush = 1\n"
                           "base_dir = " +
                           dir.file("base") + "\n");

    // The inherited settings that would tie the emulator to the user's display, home or sound are
    // dropped before the private ones are added, so no name appears twice.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 ||
            v.rfind("SDL_", 0) == 0 || v.rfind("ALSOFT_", 0) == 0 || v.rfind("XAUTHORITY=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("HOME=" + dir.file("home"));
    env.push_back("XDG_CONFIG_HOME=" + dir.file("home") + "/.config");
    env.push_back("XDG_DATA_HOME=" + dir.file("home") + "/.local/share");
    env.push_back("XDG_CACHE_HOME=" + dir.file("home") + "/.cache");
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("ALSOFT_DRIVERS=null");
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not change from here until the exec.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string limit = std::to_string(seconds);
    const std::string emulator_out = dir.file("fs-uae.out");

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        result.failure = "no fork for fs-uae";
        return result;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        redirect(0, "/dev/null", O_RDONLY);
        redirect(1, emulator_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        dup2(1, 2);
        // timeout sends SIGTERM at the limit and SIGKILL five seconds later, and returns 124 when
        // the limit was reached, which the status check below relies on.
        const char* argv[] = {"timeout", "-k", "5", limit.c_str(), "fs-uae", config.c_str(), nullptr};
        execvpe("timeout", const_cast<char* const*>(argv), envp.data());
        _exit(127);
    }

    LogWatch log(dir.file("base/Cache/Logs/fs-uae.log.txt"));
    // A second line of defence behind timeout: with a limit of 120 s, timeout acts at 120 and 125
    // s, this at 135 s.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 15);
    const auto program_limit = std::chrono::seconds(limits.program_seconds);
    // A default time_point stands for "not yet" in all three.
    Clock::time_point crash_seen{}, terminated{}, program_began{};
    std::size_t running = 1;  // the program the shell is at (its output file made, no return code yet)
    bool hung = false;
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || w < 0) break;
        log.poll();
        const auto now = Clock::now();
        // A loop, as several short programs can end between two rounds. Clearing program_began
        // gives the next program its own full time.
        while (running <= count && file_exists(dh0 + "/R" + std::to_string(running))) {
            ++running;
            program_began = Clock::time_point{};
        }
        if (running <= count && program_began == Clock::time_point{} &&
            file_exists(dh0 + "/O" + std::to_string(running)))
            program_began = now;
        if (program_began != Clock::time_point{} && now - program_began > program_limit) hung = true;
        if (log.crashed() && crash_seen == Clock::time_point{}) crash_seen = now;
        // Let the alert's lines reach the log before the emulator goes.
        const bool end_now = (crash_seen != Clock::time_point{} && now - crash_seen > std::chrono::milliseconds(700)) ||
                             hung || now > deadline;
        // SIGTERM goes out once. If the child is still there after five seconds, SIGKILL is sent
        // in each round until waitpid reports its end.
        if (end_now && terminated == Clock::time_point{}) {
            end_group(pid, SIGTERM);
            terminated = now;
        } else if (terminated != Clock::time_point{} && now - terminated > std::chrono::seconds(5)) {
            end_group(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Picks up what was logged between the last round and the emulator's end.
    log.poll();

    // Programs run in order, so the first one without a return code file is where the boot
    // stopped, and nothing behind it can have run.
    for (std::size_t k = 1; k <= count; ++k) {
        const std::string n = std::to_string(k);
        const std::string rc_file = dh0 + "/R" + n;
        const std::string out_file = dh0 + "/O" + n;
        if (!file_exists(rc_file)) {
            result.next_started = file_exists(out_file);
            break;
        }
        const std::string rc = read_text(rc_file);
        AmigaRunResult r;
        // The shell creates the file before Echo writes to it, so a boot cut short there leaves it
        // without its text. The program counts as started but not as finished.
        if (rc.rfind("rc=", 0) != 0) {
            result.next_started = true;
            result.failure = "a return code of \"" + rc + "\"";
            break;
        }
        r.ran = true;
        r.return_code = std::atoi(rc.c_str() + 3);
        r.output = read_text(out_file);
        result.finished.push_back(std::move(r));
    }
    result.crash = log.crash();
    // A crash outranks a hang: a crashed program is reported at once, while a hung one may get
    // another boot.
    result.hung = hung && !log.crashed();
    if (result.failure.empty() && result.finished.size() < count) {
        std::string how;
        if (result.hung)
            how = "the program ran past its " + std::to_string(limits.program_seconds) + " s";
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 124)
            how = "the boot ran past its " + limit + " s";
        else if (WIFEXITED(status))
            how = "fs-uae ended with status " + std::to_string(WEXITSTATUS(status));
        else
            how = "fs-uae was ended by a signal";
        // The emulator's own output is added just when neither a crash nor a hang explains the
        // end.
        if (!log.crashed() && !hung) how += "; its output: " + tail(read_text(emulator_out), 600);
        result.failure = how;
    }
    return result;
}

}  // namespace

const char* amiga_model_name(AmigaModel model) { return model == AmigaModel::A1200 ? "A1200" : "A500"; }

// Checks for the three programs that boot() and the X server start by name.
bool fsuae_available() { return on_path("fs-uae") && on_path("Xvfb") && on_path("timeout"); }

// Results keep the order of hunk_files. With three programs of which the second crashes, the first
// boot yields result 0 and the crash text for result 1, and a second boot starts at index 2.
std::vector<AmigaRunResult> run_on_amiga(const std::vector<AmigaProgram>& hunk_files, AmigaModel model,
                                         const AmigaLimits& limits) {
    std::vector<AmigaRunResult> results(hunk_files.size());
    std::size_t next = 0;
    int failures = 0;
    int tries = 0;  // boots in which the program at next ran past its limit
    std::string hangs;
    while (next < hunk_files.size()) {
        // Bounds the time spent when program after program fails, as each failure costs a boot.
        if (failures >= limits.max_failures) {
            for (std::size_t i = next; i < hunk_files.size(); ++i)
                results[i].error = "not tried after " + std::to_string(failures) + " programs that did not run";
            break;
        }
        Boot b = boot(hunk_files, next, model, limits);
        // Progress means that the program now at next is a different one, so hangs counted for an
        // earlier one do not apply to it.
        if (!b.finished.empty()) {
            tries = 0;
            hangs.clear();
        }
        for (auto& r : b.finished) results[next++] = std::move(r);
        if (next == hunk_files.size()) break;
        if (!b.next_started) {
            // The shell never reached the program: the boot itself failed.
            for (std::size_t i = next; i < hunk_files.size(); ++i)
                results[i].error = "not started: " + b.failure + (b.crash.empty() ? "" : "\n" + b.crash);
            break;
        }
        if (b.hung) {
            // The emulated system itself has been seen to stall now and
            // then on a busy host: a program that hangs without a sign gets
            // a fresh boot before it counts as hung.
            hangs += (hangs.empty() ? "" : "; then ") + b.failure;
            // With hang_retries = 1, the first hang makes tries 1 and boots again from the same
            // program; the second makes it 2 and is reported with both reasons and "(in 2 boots)".
            // A crash in the second boot is reported as the crash.
            if (++tries <= limits.hang_retries) continue;
            results[next].error = hangs + (tries > 1 ? " (in " + std::to_string(tries) + " boots)" : "");
        } else {
            results[next].error = b.crash.empty() ? b.failure : b.crash;
        }
        tries = 0;
        hangs.clear();
        // Stepping over the failed program is what lets the next boot reach those behind it.
        ++next;
        ++failures;
    }
    return results;
}

std::vector<AmigaRunResult> run_on_amiga(const std::vector<Bytes>& hunk_files, AmigaModel model,
                                         const AmigaLimits& limits) {
    std::vector<AmigaProgram> programs;
    for (const Bytes& f : hunk_files) programs.push_back({f, {}});
    return run_on_amiga(programs, model, limits);
}

AmigaRunResult run_on_amiga(const Bytes& hunk_file, AmigaModel model) {
    // front() is valid because one program always gives one result.
    return run_on_amiga(std::vector<AmigaProgram>{{hunk_file, {}}}, model).front();
}

}  // namespace vel::test
