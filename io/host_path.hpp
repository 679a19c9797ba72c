// Paths as the program holds them (DOS style: '\' or '/' separating
// directories; the file set's upper-cased) and as the host takes them.
#pragma once

#include <string>

namespace vel {

// The host's spelling of a program path: separators become '/', and each
// component is the one on disk that the name finds, the exact spelling first
// and else one that differs in case only; a name found nowhere stays as
// spelled (see resolve_host_path in io/host_fs.hpp).
std::string host_path(const std::string& path);

}  // namespace vel
