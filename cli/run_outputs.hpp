// The outputs of the run: what it has put in place so far, so that it never
// takes its own output for a source nor writes over it. The calls below are
// those of io/output_paths.hpp on the run's record and stream slots.
#pragma once

#include "cli/run_slots.hpp"
#include "io/output_paths.hpp"

namespace vel {

// The run's record of its outputs.
RunOutputs& run_outputs();
// Forgets the run's outputs and the host layer's remembered names: the
// start of a run.
void reset_output_paths();

void build_dest_path(const std::string& target_dir);
int open_pair();
bool source_is_run_output();
bool output_written_by_run();
void drop_output();
void finish_output();
void finish_output_batched();
void settle_outputs();
void commit_outputs();
bool run_start_stamp(Stamp& stamp);

}  // namespace vel
