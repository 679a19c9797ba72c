// The run settings and the running totals: the two process-wide records that
// the whole program reads. They are header-only so that every library can see
// them without depending on the command-line library.
#pragma once

#include <cstdint>
#include <string>

#include "io/command_and_type.hpp"

namespace vel {

struct PackTrace;
class PackWorkspace;
class Progress;

struct RunSettings {
    std::uint16_t command = 0;
    bool archive_command = false;
    std::string archive_name;
    std::uint16_t file_type = TYPE_DATA;
    std::int16_t method = 1;
    std::uint16_t key = 0;
    std::string target_dir;  // as typed, ends in '\' (or '/') when set
    std::string work_dir;    // as typed, ends in '\' (or '/') when set
    std::uint32_t exec_offset = 0;
    bool recurse = false;
    bool self_verify = false;
    bool update = false;
    bool force_pack = false;
    bool best = false;  // option b: best packing
    std::uint16_t window_size = 32768;
    std::uint16_t max_match = 4096;
    std::uint32_t block_size = 12288;
    std::string stub_name;
    int arg_index = 1;
    // Option z: 1 writes a size report beside each packed file, 2 adds the
    // comparison of both methods.
    int size_report = 0;
    // The trace the packer fills for the file being packed, while a report is made.
    PackTrace* pack_trace = nullptr;
    // The tables the packer keeps from one file or member to the next on the
    // run's own thread (null: each packing allocates its own), for its own
    // packing and for the work-ahead jobs it runs itself. Set for the length
    // of a command that packs (RunPackTables); worker threads keep their own.
    PackWorkspace* pack_tables = nullptr;
    // Standard output is a terminal: the progress figures are drawn.
    bool show_progress = false;
    // What draws them then (null otherwise).
    Progress* progress = nullptr;
};

struct Totals {
    std::uint16_t file_count = 0;
    std::uint32_t total_unpacked = 0;
    std::uint32_t total_packed = 0;
    // Lengths of the file being worked on; the unpacked size is always shown first.
    std::uint32_t unpacked_len = 0;
    std::uint32_t packed_len = 0;
};

inline RunSettings settings;
inline Totals totals;

// Puts both records back to their start-of-run state.
inline void reset_run_state() {
    settings = RunSettings{};
    totals = Totals{};
}

}  // namespace vel
