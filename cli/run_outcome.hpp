// What the caller of the program is told: the run's outcome record, which
// every file's outcome feeds, and the exit code that follows from it.
#pragma once

#include <cstddef>

namespace vel {

// Exit codes.
inline constexpr int kExitDone = 0;        // every file did what was asked (or the usage text was shown)
inline constexpr int kExitFatal = 1;       // a fatal error ended the run
inline constexpr int kExitSomeFailed = 2;  // the command ran, but some file failed

// The files of the run that were not done as asked, each counted once, by
// how the run learnt of it.
struct RunOutcome {
    // A failing status on the file's line, or a file given up without a
    // line of its own (a member skipped as unsafe, files left out of a full
    // archive directory).
    std::size_t failed_files = 0;
    // Names of the file set that found nothing.
    std::size_t missing_names = 0;
    // Names the file set passed over with a notice.
    std::size_t passed_over = 0;

    bool some_failed() const { return failed_files != 0 || missing_names != 0 || passed_over != 0; }
};

// Start of a run: no file has failed.
void reset_run_outcome();
// A file of the run failed.
void note_file_failed();
// What the file set could not find or passed over in the run (its counts at
// the end of the run).
void note_names_not_done(std::size_t missing, std::size_t passed_over);
// The record as it now stands (after a run: that run's).
const RunOutcome& run_outcome();
bool some_file_failed();

// The exit code of a run whose command ran to its end.
int finished_run_exit_code();

}  // namespace vel
