#include "cli/run_temps.hpp"

#include <unistd.h>

namespace vel {

namespace {
// Never destroyed: a signal that comes while the process ends still finds
// the registry whole.
constinit TempRegistry* temps = nullptr;
}  // namespace

TempRegistry& run_temps() {
    if (!temps) temps = new TempRegistry;
    return *temps;
}

void start_run_temps() { run_temps().pid = static_cast<std::uint64_t>(::getpid()); }

void remove_run_temps_now() noexcept {
    if (const TempRegistry* r = temps) remove_private_temps_now(*r);
}

}  // namespace vel
