/*
 * Decides whether a source may be worked on, by its name (source_refusal) or by opening it
 * (open_source). The second judges the descriptor it holds and goes back to the look by name only
 * to explain a failed open.
 */
#include "io/source_check.hpp"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vel {

SourceRefusal source_refusal(const std::string& host, bool follow_links, bool in_place, std::uint64_t& size) {
    size = 0;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return SourceRefusal::unreadable;
    if (S_ISLNK(st.st_mode)) {
        if (!follow_links) return SourceRefusal::symbolic_link;
        if (::stat(host.c_str(), &st) != 0) return SourceRefusal::unreadable;
    }
    if (!S_ISREG(st.st_mode)) return SourceRefusal::not_a_file;
    size = static_cast<std::uint64_t>(st.st_size);
    // size is set before this test, so a refusal for hard links still reports it.
    if (in_place && st.st_nlink > 1) return SourceRefusal::hard_links;
    // AT_EACCESS asks with the effective ids, as an open does; the default would be the real ones.
    if (::faccessat(AT_FDCWD, host.c_str(), R_OK, AT_EACCESS) != 0) return SourceRefusal::unreadable;
    return SourceRefusal::none;
}

SourceRefusal open_source(const std::string& host, bool follow_links, bool in_place, std::uint64_t& size, int& fd,
                          FileFacts& facts) {
    size = 0;
    fd = -1;
    // O_NONBLOCK has no effect on reading a plain file; it keeps the open of
    // anything else from waiting.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    int opened;
    do {
        opened = ::open(host.c_str(), flags);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return source_refusal(host, follow_links, in_place, size);
    SourceRefusal why = SourceRefusal::none;
    // The facts come from the descriptor, so they belong to the very file that will be read, even
    // if the name passes to another meanwhile.
    if (!host_fd_facts(opened, facts))
        why = SourceRefusal::unreadable;
    else if (!facts.regular)
        why = SourceRefusal::not_a_file;
    else {
        size = facts.size;
        if (in_place && facts.links > 1) why = SourceRefusal::hard_links;
    }
    if (why != SourceRefusal::none) {
        ::close(opened);
        return why;
    }
    fd = opened;
    return why;
}

}  // namespace vel
