#include "cli/run_outcome.hpp"

namespace vel {

namespace {
bool failed = false;
}  // namespace

void reset_run_outcome() { failed = false; }

void note_file_failed() { failed = true; }

bool some_file_failed() { return failed; }

int finished_run_exit_code() { return failed ? kExitSomeFailed : kExitDone; }

}  // namespace vel
