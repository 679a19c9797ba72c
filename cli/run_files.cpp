/*
 * Owns the run's single file set, made on first use if need be; each start destroys the previous
 * set, so references to it must not be kept.
 */
#include "cli/run_files.hpp"

#include <memory>

#include "cli/run_names.hpp"

namespace vel {

namespace {
std::unique_ptr<FileSet> files;
}  // namespace

FileSet& start_run_files(FileSetOptions options) {
    files = std::make_unique<FileSet>(run_names(), std::move(options));
    return *files;
}

FileSet& run_files() {
    if (!files) files = std::make_unique<FileSet>(run_names());
    return *files;
}

}  // namespace vel
