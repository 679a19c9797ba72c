// The registry of the run's private temporaries (io/private_temp.hpp): what
// a fatal error, a full disk or an ending signal removes.
#pragma once

#include "io/private_temp.hpp"

namespace vel {

// Made on first use and kept to the end of the process.
TempRegistry& run_temps();
// The start of a run: the temporaries' suffixes are made for this process
// (a forked child's run does not repeat its parent's), whose id is asked
// here once rather than for every temporary.
void start_run_temps();
// Unlinks every temporary of the registry, if one was made, and nothing
// else: safe in a signal handler.
void remove_run_temps_now() noexcept;

}  // namespace vel
