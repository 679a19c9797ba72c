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

private:
    struct Slot {
        Block<std::uint8_t> memory;
        std::size_t capacity = 0;
        std::size_t dirty = 0;     // bytes from the start that may not be zero
    };
    Slot& slot_for(std::size_t index, std::size_t bytes);

    std::vector<Slot> slots_;
    bool claimed_ = false;
};

}  // namespace vel
