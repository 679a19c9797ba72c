// Tables that outlive one packing run. A caller that packs many blocks in a
// row (a tree of small files, an archive's members) keeps one workspace and
// points PackParams::workspace at it: the match finder then takes its tables
// from here instead of allocating them, and clears only the part of each
// table that the run before it wrote. The packed bytes are the same either
// way; only the allocation, clearing and first-touch faults go.
//
// A workspace serves one run at a time: it is not shared between threads.
// A run that finds it already in use (a finder made while another still
// lives) allocates its own tables, as with no workspace at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/stream_helpers.hpp"

namespace vel {

class PackWorkspace {
public:
    PackWorkspace() = default;
    PackWorkspace(const PackWorkspace&) = delete;
    PackWorkspace& operator=(const PackWorkspace&) = delete;

    // Bytes held for the tables now, for callers that watch their memory.
    std::size_t held_bytes() const;
    // Gives the tables back to the heap; the next run starts as a fresh one.
    void release_all();

    // ---- for the finder (codec/finder_window.hpp's TableSource) ----

    // Claims the workspace for one run; false when another run holds it.
    bool claim();
    void unclaim();
    // The run's table number `index`, `bytes` long, every byte zero.
    void* zeroed_table(std::size_t index, std::size_t bytes);
    // The run's table number `index`, `bytes` long, holding whatever the
    // runs before it left there (zero where none wrote): for a table whose
    // reader checks every entry against the data, so that an entry of an
    // earlier run can only be refused, never taken.
    void* kept_table(std::size_t index, std::size_t bytes);

    // Marked tables: tables of 32-bit entries that are never cleared between
    // runs, because every entry tells by its value alone whether this run
    // wrote it. A run takes a base once, before its marked tables, and
    // writes only values from base to base + span - 1 into them: every
    // value an earlier run left in any marked table lies below base, and an
    // entry never written is 0, below every base (bases start at 1). Base
    // plus span never passes 2^32; when the values run out, every marked
    // table is cleared once as it is next taken, and the bases start over.
    std::uint32_t begin_marks(std::uint32_t span);
    // The run's table number `index`, `bytes` long, of 32-bit marks.
    void* marked_table(std::size_t index, std::size_t bytes);

private:
    struct Slot {
        Block<std::uint8_t> memory;
        std::size_t capacity = 0;
        std::size_t dirty = 0;     // bytes from the start that may not be zero
        // Every 32-bit entry of the dirty bytes lies below next_mark_: the
        // slot has held marked tables only since it was last cleared.
        bool marks = false;
    };
    Slot& slot_for(std::size_t index, std::size_t bytes);

    std::vector<Slot> slots_;
    std::uint64_t next_mark_ = 1;  // the base of the next run's marks
    bool claimed_ = false;
};

}  // namespace vel
