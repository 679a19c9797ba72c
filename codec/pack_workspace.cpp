#include "codec/pack_workspace.hpp"

#include <algorithm>
#include <cstring>

namespace vel {

std::size_t PackWorkspace::held_bytes() const {
    std::size_t n = 0;
    for (const Slot& s : slots_) n += s.capacity;
    return n;
}

void PackWorkspace::release_all() { slots_.clear(); }

bool PackWorkspace::claim() {
    if (claimed_) return false;
    claimed_ = true;
    return true;
}

void PackWorkspace::unclaim() { claimed_ = false; }

// A slot at least `bytes` long. Invariant: every byte of a slot past `dirty`
// is zero; a grown slot comes zeroed from the allocation.
PackWorkspace::Slot& PackWorkspace::slot_for(std::size_t index, std::size_t bytes) {
    if (slots_.size() <= index) slots_.resize(index + 1);
    Slot& s = slots_[index];
    if (s.capacity < bytes) {
        s.memory.reset();  // the old one goes first: the peak stays one table
        s.memory = checked_alloc<std::uint8_t>(bytes);
        s.capacity = bytes;
        s.dirty = 0;
    }
    return s;
}

void* PackWorkspace::zeroed_table(std::size_t index, std::size_t bytes) {
    Slot& s = slot_for(index, bytes);
    // Only the bytes this run is given need clearing: of those, the ones
    // past dirty are zero already. Bytes past the run's table that an
    // earlier run wrote stay as they are and stay counted as dirty.
    std::memset(s.memory.get(), 0, std::min(s.dirty, bytes));
    // The run may write any byte it was given.
    s.dirty = std::max(s.dirty, bytes);
    // What it writes is no mark of a run.
    s.marks = false;
    return s.memory.get();
}

void* PackWorkspace::kept_table(std::size_t index, std::size_t bytes) {
    Slot& s = slot_for(index, bytes);
    s.dirty = std::max(s.dirty, bytes);
    s.marks = false;
    return s.memory.get();
}

std::uint32_t PackWorkspace::begin_marks(std::uint32_t span) {
    constexpr std::uint64_t kMarkEnd = std::uint64_t{1} << 32;
    if (next_mark_ + span > kMarkEnd) {
        // Values of earlier runs could pass for this run's: every marked
        // table is cleared before its next use, and the bases start over.
        for (Slot& s : slots_) s.marks = false;
        next_mark_ = 1;
    }
    const auto base = static_cast<std::uint32_t>(next_mark_);
    next_mark_ += span;
    return base;
}

void* PackWorkspace::marked_table(std::size_t index, std::size_t bytes) {
    Slot& s = slot_for(index, bytes);
    if (!s.marks) {
        // Last used as another kind of table, or the marks started over:
        // all of it is cleared, not only the part this run is given, so that
        // a later run given more finds no stray value there either.
        std::memset(s.memory.get(), 0, s.dirty);
        s.marks = true;
    }
    s.dirty = std::max(s.dirty, bytes);
    return s.memory.get();
}

}  // namespace vel
