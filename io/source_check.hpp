// What stands against working on a source file: the packer reads a plain
// file and, working in place, replaces it with a new file of the same name.
#pragma once

#include <cstdint>
#include <string>

namespace vel {

enum class SourceRefusal {
    none,
    symbolic_link,  // the name is a link: replacing it would turn the link into a copy
    hard_links,     // other names lead to the same file: replacing one would split them
    not_a_file,     // a FIFO, a device, a socket, a directory
    unreadable,     // this user may not read it
};

// Looks at the file the host path names. follow_links: a symbolic link is
// read through (verifying reads, writes nothing) instead of refused.
// in_place: the file is to be replaced by its output, so it must have no
// other hard links. size is set to the file's size when it is known (else 0).
SourceRefusal source_refusal(const std::string& host, bool follow_links, bool in_place, std::uint64_t& size);

}  // namespace vel
