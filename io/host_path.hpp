// Paths as the program holds them (DOS style, '\' separating directories) and
// as the host takes them.
#pragma once

#include <string>

namespace vel {

// The host's spelling of a program path: each '\' becomes '/'.
std::string host_path(const std::string& path);

}  // namespace vel
