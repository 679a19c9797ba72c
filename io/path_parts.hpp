// The parts of a path: the directory part (drive and directories, with the
// trailing separator) and the name part (name and extension). Host names are
// taken whole: nothing is cut to the DOS lengths.
#pragma once

#include <string>

namespace vel {

std::string directory_part(const std::string& path);
std::string name_part(const std::string& path);

}  // namespace vel
