// The five stream slots of a run and their paths (the command line holds the
// run's own). Two slots may refer to the same stream (the
// archive commands point the source or destination slot at the archive's
// stream). Paths are carried whole, however long.
// The calls below find and make their files through the run's host names
// (io/host_names.hpp).
#pragma once

#include <memory>
#include <string>

#include "io/host_fs.hpp"
#include "io/private_temp.hpp"
#include "io/stream.hpp"

namespace vel {

class HostNames;

struct StreamSlots {
    StreamPtr source_stream;
    std::string source_path;
    StreamPtr dest_stream;
    std::string dest_path;
    StreamPtr archive_stream;
    StreamPtr temp1_stream;
    std::string temp1_path;
    StreamPtr temp3_stream;
    std::string temp3_path;
    // The private temporaries behind the destination, first and third slots
    // when open_temp_slot made them (their paths are the slots' paths).
    TempFile dest_temp;
    TempFile temp1_temp;
    TempFile temp3_temp;
    // What the open of the source found (open_source_slot), while
    // source_facts_path is source_path: what the run decides about the
    // source and gives its output is taken from it, not asked again.
    FileFacts source_facts;
    std::string source_facts_path;
};

// True when source_facts are those of the current source_path.
inline bool have_source_facts(const StreamSlots& slots) {
    return !slots.source_facts_path.empty() && slots.source_facts_path == slots.source_path;
}


// Opens a file in mode "rb", "r+b" or "w+b", named by the path; if it cannot
// be opened, fatal error "Can't Open" with the path.
StreamPtr open_stream(HostNames& names, const std::string& path, const char* mode);

// Opens a file without the fatal check: null when it cannot be opened.
StreamPtr try_open_stream(HostNames& names, const std::string& path, const char* mode);

// Makes a private temporary named after prefix ("QZVTEMP2.$$$", ...) in the
// program directory dir ("" or ending in a separator), opens slot on it and
// sets path to its program path (dir and the temporary's unique name); the
// temporary is entered in temps. When
// it cannot be made: fatal "Can't Open" with dir + prefix.
void open_temp_slot(TempRegistry& temps, HostNames& names, const std::string& dir, const char* prefix, TempFile& temp, StreamPtr& slot, std::string& path);

// Opens source_stream on the file open_source opened (fd, with its facts)
// for source_path, and keeps the facts as the source's.
void open_source_slot(StreamSlots& slots, int fd, const FileFacts& facts);

// Closes the slot's stream without the flush check and removes its
// temporary: an output that is not wanted.
void drop_temp_slot(HostNames& names, TempFile& temp, StreamPtr& slot);

// Closes the stream in a slot, if any, and empties the slot. A failed flush of
// pending bytes is the fatal "Can't Write" with the stream's name.
void close_slot(StreamPtr& slot);

// Closes and deletes the slots' first and third work temporaries if they
// are open, and removes every private temporary still registered
// (io/private_temp). Called on a fatal error; never raises one itself.
void cleanup_work_temporaries(TempRegistry& temps, HostNames& names, StreamSlots& slots);

}  // namespace vel
