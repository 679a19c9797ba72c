#include "cli/run_outputs.hpp"

namespace vel {

namespace {
RunOutputs outputs;
}  // namespace

RunOutputs& run_outputs() { return outputs; }

void reset_output_paths() {
    outputs = RunOutputs{};
    forget_host_state();
}

void build_dest_path(const std::string& target_dir) { build_dest_path(slots, target_dir); }
int open_pair() { return open_pair(outputs, slots); }
bool source_is_run_output() { return source_is_run_output(outputs, slots); }
bool output_written_by_run() { return output_written_by_run(outputs, slots); }
void drop_output() { drop_output(slots); }
void finish_output() { finish_output(outputs, slots); }
void finish_output_batched() { finish_output_batched(outputs, slots); }
void settle_outputs() { settle_outputs(outputs, slots); }
void commit_outputs() { commit_outputs(outputs); }
bool run_start_stamp(Stamp& stamp) { return run_start_stamp(outputs, stamp); }

}  // namespace vel
