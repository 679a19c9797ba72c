#include "io/source_check.hpp"

#include <fcntl.h>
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
    if (in_place && st.st_nlink > 1) return SourceRefusal::hard_links;
    if (::faccessat(AT_FDCWD, host.c_str(), R_OK, AT_EACCESS) != 0) return SourceRefusal::unreadable;
    return SourceRefusal::none;
}

}  // namespace vel
