#include "io/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vel {

namespace {

// Reads up to count bytes at out; fewer only at the end or on a failure
// (then failed is set).
std::size_t read_fully(int fd, std::uint8_t* out, std::size_t count, bool& failed) {
    std::size_t have = 0;
    while (have < count) {
        ssize_t n = ::read(fd, out + have, count - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    return have;
}

WholeFile::Outcome read_open(int fd, std::uint64_t limit, std::vector<std::uint8_t>& bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return WholeFile::Outcome::changed;
    if (!S_ISREG(st.st_mode)) return WholeFile::Outcome::not_a_file;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return WholeFile::Outcome::too_large;
    // One byte of room past the size tells a file that grew while read.
    bytes.resize(static_cast<std::size_t>(size) + 1);
    bool failed = false;
    std::size_t got = read_fully(fd, bytes.data(), bytes.size(), failed);
    if (failed || got < size) return WholeFile::Outcome::changed;
    if (got > size) return size + 1 > limit ? WholeFile::Outcome::too_large : WholeFile::Outcome::changed;
    bytes.resize(static_cast<std::size_t>(size));
    return WholeFile::Outcome::read;
}

}  // namespace

WholeFile read_whole_file(const std::string& host, std::uint64_t limit, bool follow_links) {
    WholeFile result;
    int fd;
    do {
        fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return result;
    result.outcome = read_open(fd, limit, result.bytes);
    ::close(fd);
    if (!result.ok()) result.bytes = {};
    return result;
}

}  // namespace vel
