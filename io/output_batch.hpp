// Finished outputs that take their names together. Each output of a run over
// many files is written to its private temporary as before; instead of
// waiting for the disk once per file, the batch starts the writing of each
// temporary that is to replace a file as it comes, waits for all of them at
// once, and only then renames each into place, in the order they came. A
// kill at any moment thus leaves every name with its old or its new
// contents, and a crash cannot give a name contents that never reached the
// disk. A name that held nothing is renamed without waiting, as before.
//
// The wait is one syncfs per file system the batch's replacing outputs are
// on, given the descriptor of the batch's earliest-opened output there: the
// system then reports a write-back error anywhere on that file system since
// that output was opened, so that such an error fails the whole batch (on
// the safe side: it may be some other program's). Where syncfs cannot tell
// (unsupported, or it failed), each output of that file system waits for
// its own data, and a failure there is the batch's. A batch of at most
// kFewForEach replacing outputs waits for each of them instead: a syncfs
// also waits for other programs' data, which does not pay for one or two
// files.
//
// A batch is bounded in files and bytes. When one is full the run goes on
// with the next, and the full one waits (by then its writing has mostly
// finished) and is renamed when the next fills in turn; its owner commits
// everything before the run reads a file the batch holds, and at the end of
// the run. When the batch is dropped
// (a fatal error) its temporaries go with the run's others and no name
// changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/private_temp.hpp"

namespace vel {

class OutputBatch {
public:
    OutputBatch() = default;
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;
    OutputBatch(OutputBatch&& other) noexcept;
    OutputBatch& operator=(OutputBatch&& other) noexcept;
    ~OutputBatch();

    // Takes a finished, closed temporary (temp is left empty) that is to be
    // renamed to host_final, and fd, a descriptor open on it that the batch
    // then owns (-1 for none: the temporary is renamed without waiting); remove_after, when not empty, is removed once
    // the rename is done (the old spelling of the name). program_path names
    // the output in a failure. replaces: a file stands under host_final (or
    // under remove_after): only then does the output wait for the disk.
    // key is what holds() knows the output by; device is the file system
    // the temporary is on (its st_dev), which decides the syncfs it waits by.
    // Returns false when the newest batch is full: commit_older then.
    bool add(TempFile& temp, int fd, const std::string& host_final, const std::string& remove_after,
             const std::string& program_path, bool replaces, std::uint64_t bytes, std::string key,
             std::uint64_t device);
    // True when a pending output was added with this key.
    bool holds(const std::string& key) const;
    bool empty() const { return pending_.empty(); }
    // Waits for the disk and renames every pending output. false when the
    // disk reported a failure (then nothing was renamed) or a rename failed;
    // failed_path is then the program path of the output concerned. The
    // batch is empty afterwards either way (a failure gives up every pending
    // output); the temporaries not renamed stay registered, for the run's
    // clean-up to remove.
    bool commit(HostNames& names, std::string& failed_path);

    // Commits the batches before the newest (as commit does), and makes the
    // newest an older one: the run goes on with a new batch.
    bool commit_older(HostNames& names, std::string& failed_path);

    static constexpr std::size_t kMaxFiles = 128;
    static constexpr std::uint64_t kMaxBytes = 32u << 20;
    // Up to this many replacing outputs in a batch wait each for its own data.
    static constexpr std::size_t kFewForEach = 2;

private:
    struct Pending {
        TempFile temp;
        std::string host_final;
        std::string remove_after;
        std::string program_path;
        std::string key;
        int sync_fd = -1;  // open on the temporary while it awaits the disk
        std::uint64_t device = 0;
    };
    // Waits for the disk for every output of batch that has a sync_fd, and
    // closes those descriptors; false (failed_path set) when the disk
    // reported a failure.
    static bool wait_for_disk(std::vector<Pending>& batch, std::string& failed_path);
    void close_all() noexcept;
    // Waits for and renames the first count pending outputs.
    bool commit_first(HostNames& names, std::size_t count, std::string& failed_path);

    std::vector<Pending> pending_;
    std::vector<std::string> keys_;  // the pending outputs' keys, sorted
    std::uint64_t bytes_ = 0;       // of the newest batch
    std::size_t older_ = 0;         // pending outputs before the newest batch
};

}  // namespace vel
