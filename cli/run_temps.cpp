#include "cli/run_temps.hpp"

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

void remove_run_temps_now() noexcept {
    if (const TempRegistry* r = temps) remove_private_temps_now(*r);
}

}  // namespace vel
