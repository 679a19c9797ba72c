// Output paths, directories and temporary files. Every output is written to
// a temporary in the directory where the result belongs and given its final
// name only when it is finished; the program's own scratch files lie in the
// work directory.
//
// Paths are carried whole, however long: nothing here cuts a path to the DOS
// limit of 100 characters. A path the host cannot take simply fails to open
// ("Can't Open") or to be made ("Can't Make Dir").
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "io/host_names.hpp"
#include "io/output_batch.hpp"
#include "io/stream.hpp"
#include "io/stream_slots.hpp"

namespace vel {

inline constexpr const char* kTemp1Name = "QZVTEMP1.$$$";  // the packer's item stream, in the work directory
inline constexpr const char* kTemp2Name = "QZVTEMP2.$$$";  // one file's output, in its output directory

struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept {
        return std::hash<std::uint64_t>()(id.inode * 1000003u ^ id.device);
    }
};

// What a run remembers of its own outputs: each file finish_output put in
// place, with the modification time it was given (an identity met again
// with another time is some other file that took a freed inode), and the
// run-start stamp, and the finished outputs that still wait for their names.
// A new run starts with a new one.
struct RunOutputs {
    bool have_run_start = false;
    Stamp run_start;
    std::unordered_map<FileId, Stamp, FileIdHash> outputs;
    OutputBatch batch;
};

// The work directory ("" or ending in a separator) followed by the name.
std::string work_path(const std::string& work_dir, const std::string& name);

// dest_path = the target directory (when set: "" or ending in a separator)
// or the directory part of source_path, followed by "QZVTEMP2.$$$".
void build_dest_path(StreamSlots& slots, const std::string& target_dir);

// Creates every directory level of the path that ends at a separator ('\' or
// '/') and does not exist yet, from the left; the root and a drive are never
// made. A level that cannot be made (a plain file in the way, no permission)
// is the fatal "Can't Make Dir" with the path cut at that level. An empty
// path makes nothing.
void make_dirs(HostNames& names, const std::string& path);

// Looks the path up as a normal file (no directories, no hidden names); when
// found, stores its stamp and returns 0, otherwise returns 1 and leaves the
// stamp as it was.
int file_stamp(HostNames& names, const std::string& path, Stamp& stamp);

// Opens source_stream ("rb") on source_path (kept as it is when the look at
// the source opened it: slots.source_facts are then the source's, and the
// checks below take them instead of asking the disk) and the destination: a new
// private temporary ("QZVTEMP2.$$$" and a unique suffix) in the directory of
// dest_path, whose program path then becomes dest_path. Returns 1 to work
// on the file, 0 to skip it silently (nothing opened): the source is one of
// the files that finish_output has put in place during this run, with the
// identity and modification time it was given then. The first call of a run
// takes the new temporary's stamp as the run-start stamp.
int open_pair(TempRegistry& temps, HostNames& names, RunOutputs& run, StreamSlots& slots);

// True when the source is one of the files that finish_output has put in
// place during this run (open_pair passes it over).
bool source_is_run_output(HostNames& names, const RunOutputs& run, const StreamSlots& slots);

// True when the file that finish_output would write for the current source
// is one that this run has written already: a run never overwrites its own
// output (two sources of one name packed into one target directory).
bool output_written_by_run(HostNames& names, const RunOutputs& run, const StreamSlots& slots);

// Closes the destination without the flush check and removes its temporary.
void drop_output(HostNames& names, StreamSlots& slots);

// Gives the finished destination temporary its final name: the directory of
// dest_path and the name of source_path, spelled as the source is on disk.
// The destination stream is closed first (a failed flush is the fatal
// "Can't Write"). The output takes the source's permission bits and times,
// and its owner and group where the process may give them (else setuid and
// setgid are dropped); it is then renamed over a file of that name in one
// step, so that the name never goes missing, and a file of the same name
// spelled in another case is removed after the rename. A failed rename is
// the fatal "Can't Rename" with dest_path; the temporary is then removed
// with the run's other temporaries.
void finish_output(HostNames& names, RunOutputs& run, StreamSlots& slots);

// The same through the run's batch: the output takes its name, with every
// other output of the batch, when the batch is committed (by settle_outputs,
// commit_outputs, or this call when it fills the batch). Until then the run
// knows the output as its own already (source_is_run_output).
void finish_output_batched(HostNames& names, RunOutputs& run, StreamSlots& slots);

// Commits the run's batch when it holds the current source or the output
// the current source would get, so that what the run reads next is what it
// has written. Called before the source is looked at.
void settle_outputs(HostNames& names, RunOutputs& run, const StreamSlots& slots);

// Waits for the disk and renames every output of the batch (the end of a
// run). A failure is the fatal "Can't Rename" with the output's path.
void commit_outputs(HostNames& names, RunOutputs& run);

// The run-start stamp, once open_pair has set it.
bool run_start_stamp(const RunOutputs& run, Stamp& stamp);

}  // namespace vel
