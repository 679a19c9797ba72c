/*
 * A restart assigns over the same object, so references handed out earlier stay valid.
 */
#include "cli/run_names.hpp"

namespace vel {

namespace {
HostNames names;
}  // namespace

HostNames& run_names() { return names; }

void start_run_names() { names = HostNames{}; }

}  // namespace vel
