/*
 * Binds the run's shared slots, names, temporaries and output record to the functions that take
 * them as arguments, so drivers can call the short forms. The record lives here and passes from
 * open_pair through the finishing calls to commit_outputs; resetting it between those steps would
 * lose what they noted.
 */
#include "cli/run_outputs.hpp"

#include "cli/run_temps.hpp"

namespace vel {

namespace {
RunOutputs outputs;
}  // namespace

RunOutputs& run_outputs() { return outputs; }

void reset_output_paths() {
    outputs = RunOutputs{};
    // The host names start over with the record, so a new run does not reuse directories read by
    // the last one.
    start_run_names();
}

void build_dest_path(const std::string& target_dir) { build_dest_path(slots, target_dir); }
int open_pair() { return open_pair(run_temps(), run_names(), outputs, slots); }
bool source_is_run_output() { return source_is_run_output(run_names(), outputs, slots); }
bool output_written_by_run() { return output_written_by_run(run_names(), outputs, slots); }
void drop_output() { drop_output(run_names(), slots); }
void finish_output() { finish_output(run_names(), outputs, slots); }
void finish_output_batched() { finish_output_batched(run_names(), outputs, slots); }
void settle_outputs() { settle_outputs(run_names(), outputs, slots); }
void commit_outputs() { commit_outputs(run_names(), outputs); }
bool run_start_stamp(Stamp& stamp) { return run_start_stamp(outputs, stamp); }

}  // namespace vel
