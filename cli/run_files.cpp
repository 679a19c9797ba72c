#include "cli/run_files.hpp"

#include <memory>

namespace vel {

namespace {
std::unique_ptr<FileSet> files;
}  // namespace

FileSet& start_run_files(FileSetOptions options) {
    files = std::make_unique<FileSet>(std::move(options));
    return *files;
}

FileSet& run_files() {
    if (!files) files = std::make_unique<FileSet>();
    return *files;
}

}  // namespace vel
