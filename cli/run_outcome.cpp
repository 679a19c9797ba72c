/*
 * Keeps one record of failures for the run, from which the exit code is derived on demand.
 */
#include "cli/run_outcome.hpp"

namespace vel {

namespace {
RunOutcome outcome;
}  // namespace

void reset_run_outcome() { outcome = RunOutcome{}; }

void note_file_failed() { ++outcome.failed_files; }

// Replaces both counts instead of adding, so it takes final figures, not increments.
void note_names_not_done(std::size_t missing, std::size_t passed_over) {
    outcome.missing_names = missing;
    outcome.passed_over = passed_over;
}

const RunOutcome& run_outcome() { return outcome; }

bool some_file_failed() { return outcome.some_failed(); }

int finished_run_exit_code() { return outcome.some_failed() ? kExitSomeFailed : kExitDone; }

}  // namespace vel
