// The file set of the run: made when the command line has been read, and
// read by every driver for the names it works on.
#pragma once

#include "fileset/file_set.hpp"

namespace vel {

// A new file set for the run with the options given (the last one goes).
FileSet& start_run_files(FileSetOptions options);
// The run's file set; an empty one before the first start.
FileSet& run_files();

}  // namespace vel
