// The file commands (p, u, v) working ahead: while the run's thread deals
// with one file, workers read the next files of the file set and pack,
// unpack or verify them in memory. At each file's turn the run still does
// everything that meets the host itself, in the file set's order; the
// worker's result only stands in for the packing or unpacking, and only
// when the bytes the run reads from the file it opened are exactly the
// bytes the worker used.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/work_ahead.hpp"
#include "codec/codec_params.hpp"
#include "cli/progress_log.hpp"
#include "codec/progress.hpp"
#include "lib/job.hpp"
#include "targets/type_job.hpp"

namespace vel {

class FileSet;
class HostNames;
class Stream;
struct RunSettings;

// What the command does to one file's bytes, with every setting it needs
// copied out of the run's settings (so a worker touches nothing of the run).
// The progress pointers are null; progress says whether calls are logged.
struct FileJob {
    std::uint16_t command = 0;
    std::uint16_t file_type = 0;
    bool force = false;
    bool progress = false;
    PackParams pack;      // data files: packing
    UnpackParams proof;   // data files: unpacking the packed output again
    UnpackParams unpack;  // data files: u and v
    TypeJob type;         // the other types, packing (with its proof) and unpacking
};

// The job of the run's settings: the same parameters the serial steps of
// the pack and unpack drivers hand the codec and the type handlers.
FileJob file_job(const RunSettings& s);

// What a worker made of one file: the bytes it read, what the file type's
// in-memory path gave for them, and the progress calls made on the way.
struct FileWork {
    std::vector<std::uint8_t> input;
    lib::Worked worked;
    ProgressLog progress;
};

// The job's steps on bytes already read; a packing step takes its tables
// from the workspace, the calling thread's own (null: fresh tables). Throws
// what the steps throw.
FileWork work_on_bytes(const FileJob& job, std::vector<std::uint8_t> input, PackWorkspace* tables);

// Reads the regular file at the host path (of the length the run saw) and
// works on its bytes; nothing when it cannot be read whole, is no longer a
// regular file of that length, or the steps threw (the run then does the
// file itself, and meets the same error in its own place).
std::optional<FileWork> work_on_file(const FileJob& job, const std::string& host_path, std::uint64_t length,
                                     PackWorkspace* tables);

// True when the stream, read from its start, holds exactly the bytes the
// work was done on. The stream is left at its start.
bool work_matches(const FileWork& work, Stream& source);

// The workers for the run the settings and file arguments describe: none
// (the serial run) where working ahead could change what the run does or
// shows - a size report's trace, outputs of p or u into a target directory
// (which the walk may meet later), the Amiga hunk listing drawn on a
// terminal while packing, a list file named after other arguments (an
// earlier file's output may be that list, opened early) - else
// worker_count() of VEL_THREADS and the usable processors.
unsigned ahead_workers(const RunSettings& s, const std::vector<std::string>& file_args);

// The sizes worked on ahead: larger files are done at their turn, and so
// are files below min_bytes, whose work costs less than handing it over.
struct AheadLimits {
    std::uint64_t file_bytes = 8u << 20;
    std::uint64_t total_bytes = 64u << 20;
    std::uint64_t min_bytes = 0;
};

// The limits for a command: unpacking a small file takes less time than
// the run's own work on it (opening, writing, the line), packing never does.
AheadLimits ahead_limits(std::uint16_t command);

// The file set read ahead of the run. next() yields exactly the names, the
// notices (at the same points of standard error) and the errors the file
// set would give at that point of a serial run, and leaves the run's host
// names with the spelling hint the file set set for that name. With no
// workers it is the file set itself. run_tables: the run thread's own
// workspace (settings.pack_tables, null when the command packs nothing),
// lent to the jobs that run on that thread when their turn comes before a
// worker began them; it must outlive this.
class FilesAhead {
public:
    FilesAhead(FileSet& files, HostNames& names, FileJob job, unsigned workers, PackWorkspace* run_tables,
               AheadLimits limits = {});
    ~FilesAhead();
    FilesAhead(const FilesAhead&) = delete;
    FilesAhead& operator=(const FilesAhead&) = delete;

    bool next(std::string& path);
    // The work done on the name next() gave last, when a worker did it (or
    // the job was still waiting and ran here); at most once per name.
    std::optional<FileWork> work();

private:
    enum class JobState { undecided, none, pushed, taken };
    struct Entry {
        bool named = false;
        std::string path;
        std::string host;
        std::vector<std::string> notices;
        std::exception_ptr error;
        JobState job = JobState::undecided;
        std::uint64_t bytes = 0;
        std::shared_ptr<std::atomic<bool>> cancel;
        std::optional<FileWork> result;
    };

    void fill();
    void fetch_one();
    void decide();
    void take_current();
    void drop_current();

    FileSet& files_;
    HostNames& names_;
    const std::shared_ptr<const FileJob> job_;
    const unsigned workers_;
    const std::size_t depth_;
    const AheadLimits limits_;
    PackWorkspace* const run_tables_;
    std::deque<Entry> ahead_;
    std::optional<Entry> current_;
    std::vector<std::string>* collecting_ = nullptr;
    bool ended_ = false;
    std::uint64_t in_flight_ = 0;
    std::string last_path_;  // the name fetched last, and its host path
    std::string last_host_;
    std::unique_ptr<WorkAhead<std::optional<FileWork>>> pool_;
};

// A test's view of each turn: called with the host path when a file's turn
// comes, after its worker (if any) has finished, and whether one did work
// on it. Lets a test change a file between the worker's read and its turn.
std::function<void(const std::string& host, bool worked)>& files_ahead_turn_hook();

}  // namespace vel
