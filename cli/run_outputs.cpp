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

int open_pair() { return open_pair(outputs); }
bool source_is_run_output() { return source_is_run_output(outputs); }
bool output_written_by_run() { return output_written_by_run(outputs); }
void finish_output() { finish_output(outputs); }
bool run_start_stamp(Stamp& stamp) { return run_start_stamp(outputs, stamp); }

}  // namespace vel
