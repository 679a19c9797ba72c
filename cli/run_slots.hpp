// The run's stream slots: the source, destination, archive and work
// temporaries of the file being worked on, which the command drivers fill
// and the layers below are handed.
#pragma once

#include "cli/run_names.hpp"
#include "cli/run_temps.hpp"
#include "io/stream_slots.hpp"

namespace vel {

inline StreamSlots slots;

// Empties every slot without flushing checks (start of a run, tests).
inline void reset_slots() { slots = StreamSlots{}; }

// The run's work temporaries removed (a fatal error's clean-up).
inline void cleanup_work_temporaries() { cleanup_work_temporaries(run_temps(), run_names(), slots); }

}  // namespace vel
