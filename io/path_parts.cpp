#include "io/path_parts.hpp"

namespace vel {

namespace {
// Index just past the drive and the directories.
std::size_t name_start(const std::string& path) {
    std::size_t start = (path.size() >= 2 && path[1] == ':') ? 2 : 0;
    std::size_t sep = path.find_last_of("\\/");
    if (sep != std::string::npos && sep + 1 > start) start = sep + 1;
    return start;
}
}  // namespace

std::string directory_part(const std::string& path) { return path.substr(0, name_start(path)); }

std::string name_part(const std::string& path) { return path.substr(name_start(path)); }

}  // namespace vel
