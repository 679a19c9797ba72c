// The five stream slots of a run and their paths (the command line holds the
// run's own). Two slots may refer to the same stream (the
// archive commands point the source or destination slot at the archive's
// stream). Paths are carried whole, however long.
// The calls below find and make their files through the run's host names
// (io/host_names.hpp).
#pragma once

#include <memory>
#include <string>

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
};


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
