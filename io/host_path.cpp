#include "io/host_path.hpp"

namespace vel {

std::string host_path(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace vel
