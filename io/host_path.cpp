/*
 * Turns program paths into host paths through resolve_host_path, passing no HostNames.
 */
#include "io/host_path.hpp"

#include "io/host_fs.hpp"

namespace vel {

std::string host_path(const std::string& path) { return resolve_host_path(path); }

}  // namespace vel
