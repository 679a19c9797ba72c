// The run's host names (io/host_names.hpp): the file set, the outputs, the
// archive commands and the clean-up after a fatal error all find names on
// disk through the same one, so that a name opened is the one the file set
// found.
#pragma once

#include "io/host_names.hpp"

namespace vel {

HostNames& run_names();
// A new one, which has read no directory yet: the start of a run.
void start_run_names();

}  // namespace vel
