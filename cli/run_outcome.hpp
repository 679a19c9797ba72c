// What the caller of the program is told: the run's outcome record, which
// every file's outcome feeds, and the exit code that follows from it.
#pragma once

namespace vel {

// Exit codes.
inline constexpr int kExitDone = 0;        // every file did what was asked (or the usage text was shown)
inline constexpr int kExitFatal = 1;       // a fatal error ended the run
inline constexpr int kExitSomeFailed = 2;  // the command ran, but some file failed

// Start of a run: no file has failed.
void reset_run_outcome();
// A file of the run failed (a failing status on its line, a name that found
// nothing, a member that was skipped).
void note_file_failed();
bool some_file_failed();

// The exit code of a run whose command ran to its end.
int finished_run_exit_code();

}  // namespace vel
