#include "archive/archive_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "io/fatal.hpp"
#include "io/printable_name.hpp"

namespace vel {

namespace {

constexpr std::chrono::milliseconds kPoll{20};

bool same_file(int fd, const std::string& host) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(host.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

ArchiveLock::~ArchiveLock() {
    if (fd_ >= 0) ::close(fd_);
}

void ArchiveLock::take(const std::string& host, const std::string& name, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    bool said = false;
    for (;;) {
        if (fd_ < 0) {
            fd_ = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd_ < 0) return;  // nothing there (yet), or not ours to read: the open that follows says so
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            if (same_file(fd_, host)) return;
            // The other run has put a new archive in the place of this one.
            ::close(fd_);
            fd_ = -1;
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return;  // a file system without locks
        if (std::chrono::steady_clock::now() >= deadline) fatal_error(ERR_CANT_OPEN, name);
        if (!said) {
            std::fprintf(stderr, "Waiting for another run to finish with %s\n", printable_name(name).c_str());
            said = true;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace vel
