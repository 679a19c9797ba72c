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
    return s.memory.get();
}

void* PackWorkspace::kept_table(std::size_t index, std::size_t bytes) {
    Slot& s = slot_for(index, bytes);
    s.dirty = std::max(s.dirty, bytes);
    return s.memory.get();
}

}  // namespace vel
