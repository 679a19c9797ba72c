// What stands against working on a source file: the packer reads a plain
// file and, working in place, replaces it with a new file of the same name.
#pragma once

#include <cstdint>
#include <string>

#include "io/host_fs.hpp"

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

// The same look, made by opening the source for reading: when nothing
// stands against it, fd is left open on it (the caller owns it) and facts
// tell what one fstat of it says; otherwise fd is -1. The answer is the one
// source_refusal gives: a name that cannot be opened is looked at as
// source_refusal does. The open neither follows a link (unless follow_links)
// nor waits (a FIFO put in the file's place is opened without a writer and
// refused as not a file).
SourceRefusal open_source(const std::string& host, bool follow_links, bool in_place, std::uint64_t& size, int& fd,
                          FileFacts& facts);

}  // namespace vel
