/*
 * Starts the real binary in a forked child whose output goes to a log file, and bounds how long a
 * test waits for it. start_vel returns at once with the pid and log path. wait_child then reaps
 * the process, and log_of reads the log, which is complete only after that wait.
 */
#include "background_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "run_vel.hpp"

namespace vel::test {

Child start_vel(const std::vector<std::string>& args, const std::string& cwd, const std::string& log,
                const std::function<void()>& setup) {
    Child c;
    c.out_path = log;
    c.pid = ::fork();
    if (c.pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setup) setup();
        // Comes after the log is opened, so a relative log path is resolved in the caller's
        // directory.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<std::string> copy{VEL_BINARY};
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers are taken once copy has its final size, since growing it could move the
        // strings.
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return c;
}

int wait_child(const Child& c, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(c.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(c.pid, SIGKILL);
            ::waitpid(c.pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

std::string log_of(const Child& c) {
    std::vector<unsigned char> b = read_file(c.out_path);
    return std::string(b.begin(), b.end());
}

}  // namespace vel::test
