// Everything the program tells the user: the status texts, the headings, the
// "Directory:" lines, the per-file line, the saving ratio and the totals line.
#pragma once

#include <cstdint>
#include <string>

// A failing status on a file's line marks the run's outcome; a driver that
// gives up on a file without a line of its own calls note_file_failed.
#include "cli/run_outcome.hpp"

namespace vel {

// Text of a per-file status code ("OK", "STORING", ...).
const char* status_text(int status);
// True when a file that ends with the status under the command failed: the
// run then ends with exit code 2.
bool status_fails(int status, int command);

// Heading verbs by command and type names by file type.
const char* command_verb(int command);
const char* type_name(int file_type);

// "%s %s FILE(S)" with the command's verb and the type name, the key when
// one is in force, and an empty line.
void print_heading();
// "%s ARCHIVE: %s" with the command's verb and the archive name; the key
// only when asked for (add and create show it), then an empty line.
void print_archive_heading(bool show_key);

// Shows the file's directory when it changed, then the path and a blank.
void show_directory(const std::string& path);
// Forgets the last shown directory (start of a run).
void reset_directory_shown();

// Hundredths of a percent saved by packing (0 to 10000), truncated.
std::uint16_t saving_ratio(std::uint32_t unpacked, std::uint32_t packed);

// Writes the finished file's line over its path, adds it to the totals and
// enters a failing status into the run's outcome.
void print_file_line(int status, const std::string& path);

// The run clock: whole seconds, running on across midnight.
std::int64_t clock_seconds();
void start_run_clock();
// The totals line with the time elapsed since the run clock was started.
void print_totals_line();
// The same line for a given elapsed time, for the report tests.
void print_totals_line_for(std::int32_t elapsed_seconds);

}  // namespace vel
