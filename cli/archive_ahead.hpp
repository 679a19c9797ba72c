// Members packed ahead of their turn for the create and add commands.
//
// Packing is where those commands spend their time, and a member's block
// depends on nothing but its source bytes and the run's packing options. So
// workers read upcoming sources and build their blocks in memory, and the
// run's thread, at each member's turn, reads the source itself, compares the
// bytes with those the worker packed and, when they are the same, writes the
// worker's block where the member's block goes; when they differ (the file
// changed in between) the member is packed again on the run's thread from
// what it reads now. Blocks enter the archive in the same order and at the
// same offsets as without workers, so the archive and every line printed are
// the same whatever the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec_params.hpp"
#include "codec/pack_workspace.hpp"
#include "cli/progress_log.hpp"
#include "codec/progress.hpp"
#include "io/stream.hpp"

namespace vel {

// How members are packed in a run, worked out once on the run's thread from
// its settings: packing method (0: store everything), the packer's
// parameters, and those of the unpacking that checks each packed block.
struct MemberPacking {
    int method = 1;
    PackParams pack;
    UnpackParams check;
};

// The block of one member and how it went.
struct MemberStored {
    int status = 0;              // ST_OK when packed, ST_STORING when stored or copied
    std::uint32_t unpacked = 0;  // the source's length
    std::uint32_t packed = 0;    // the block's length on its line (the source's when stored)
};

// Packs or stores the source (all of it, from its start) at block_position
// in arc, the packer's items going through work. A member stays packed only
// when its block is smaller than the source and unpacks to it again; a
// source that is one whole block already goes in as it is; any other is
// stored. Touches no record of the run.
MemberStored store_member(Stream& src, Stream& arc, Stream& work, std::uint32_t block_position, const MemberPacking& how);

// A member packed by a worker: the source bytes it read, the block it made
// of them and the progress calls it made. ready is false when the worker
// could not do it (the file could not be read, grew past the limit, memory
// ran out): the run's thread then packs the member itself.
struct MemberAhead {
    bool ready = false;
    std::vector<std::uint8_t> source;
    std::vector<std::uint8_t> block;
    MemberStored stored;
    ProgressLog progress;
};

// The worker's job: reads the file at host (at most size_limit bytes, else
// not ready) and packs it in memory as store_member would. progress in how
// is only a flag here: when set, the calls are logged for replay.
// The packer's tables come from the workspace, the calling thread's own
// (null: fresh tables), whatever how.pack names.
MemberAhead pack_member_ahead(const std::string& host, const MemberPacking& how, std::uint64_t size_limit,
                              PackWorkspace* tables);

// At the member's turn: reads the source from its start and, when its bytes
// are those the worker packed, writes the worker's block at block_position
// and replays its progress to how.pack.progress; otherwise packs the member
// as store_member does. Either way the archive ends as store_member would
// leave it.
MemberStored store_member_ahead(const MemberAhead& ahead, Stream& src, Stream& arc, Stream& work,
                                std::uint32_t block_position, const MemberPacking& how);

// Worker threads for a command on member_count members: worker_count() of
// VEL_THREADS and the usable processors; none for a single member. 0 means
// the run's thread does everything.
unsigned archive_worker_threads(std::size_t member_count);

// Members larger than this are packed on the run's thread; the sources held
// ahead never pass kAheadBudget bytes in all.
inline constexpr std::uint64_t kAheadMemberLimit = 8u << 20;
inline constexpr std::uint64_t kAheadBudget = 64u << 20;
// How many members a worker may have ahead, packed or being packed, which is
// what lets the workers run through a first pass that enters many files.
inline constexpr std::size_t kAheadDepth = 128;

// Called on the run's thread at each member's turn, after the member's job
// has been taken and before the run reads the source: tests change a source
// there to see a change between the two reads. Empty by default.
using MemberTurnHook = std::function<void(const std::string& path)>;
void set_member_turn_hook(MemberTurnHook hook);
void call_member_turn_hook(const std::string& path);

}  // namespace vel
