// The codec's parameters as the run's settings give them.
#pragma once

#include <cstdint>

#include "cli/run_settings.hpp"
#include "codec/codec_params.hpp"
#include "codec/pack_workspace.hpp"

namespace vel {

// Where a keyed stream keeps its key: in the stream for every file type but DATA.
inline KeyPlace key_place_of(std::uint16_t file_type) {
    return file_type == TYPE_DATA ? KeyPlace::not_stored : KeyPlace::stored;
}

// Method, limits, key, best packing, the size report's trace and, on a
// terminal, the progress figure.
inline PackParams pack_params(const RunSettings& s) {
    PackParams p;
    p.method = s.method;
    p.window_size = s.window_size;
    p.max_match = s.max_match;
    p.block_size = s.block_size;
    p.key = s.key;
    p.key_place = key_place_of(s.file_type);
    p.best = s.best;
    p.trace = s.pack_trace;
    p.progress = s.progress;
    p.workspace = s.pack_tables;
    return p;
}

// The run thread's packing tables for the length of one command: made here,
// pointed at by the settings, given back (and the pointer cleared) however
// the command ends. The one workspace of that thread: the run packs with it
// itself, and lends it to the jobs of its work-ahead queue that run on this
// thread at their turn (WorkAhead's taker_tables), one packing at a time.
class RunPackTables {
public:
    explicit RunPackTables(RunSettings& s) : s_(s) { s_.pack_tables = &tables_; }
    ~RunPackTables() { s_.pack_tables = nullptr; }
    RunPackTables(const RunPackTables&) = delete;
    RunPackTables& operator=(const RunPackTables&) = delete;

private:
    RunSettings& s_;
    PackWorkspace tables_;
};

// Where the key is kept for the file type; the verify command takes a
// carried key when none was given.
inline UnpackParams unpack_params_for(std::uint16_t file_type, std::uint16_t command) {
    UnpackParams p;
    p.key_place = key_place_of(file_type);
    p.take_stored_key = command == CMD_VERIFY;
    return p;
}

// The key in force, its place and rule as above, and the progress figure as
// for packing.
inline UnpackParams unpack_params(const RunSettings& s) {
    UnpackParams p = unpack_params_for(s.file_type, s.command);
    p.key = s.key;
    p.progress = s.progress;
    return p;
}

}  // namespace vel
