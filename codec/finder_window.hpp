// The input window of the match finder, which its three structures read:
// the buffer of history and look-ahead, the current position in it and in
// the region, data end and chunk end, and the limits of the run.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "codec/pack_workspace.hpp"
#include "io/stream_helpers.hpp"

namespace vel::finder {

// A table of the finder: its own allocation, or one lent by a workspace for
// the run. Its own starts zeroed; a lent one as TableSource says.
template <typename T>
class Table {
public:
    Table() = default;
    explicit Table(Block<T> own) : own_(std::move(own)), p_(own_.get()) {}
    explicit Table(T* lent) : p_(lent) {}
    T* get() const { return p_; }
    T& operator[](std::size_t i) const { return p_[i]; }

private:
    Block<T> own_;
    T* p_ = nullptr;
};

// Where one run's finder takes its tables: a workspace the caller keeps, or
// fresh allocations. The tables are numbered in the order they are taken,
// which is the same for every run of the same finder; a workspace whose
// slot held something else of another size clears or grows it.
class TableSource {
public:
    explicit TableSource(PackWorkspace* workspace) : ws_(workspace && workspace->claim() ? workspace : nullptr) {}
    ~TableSource() {
        if (ws_) ws_->unclaim();
    }
    TableSource(const TableSource&) = delete;
    TableSource& operator=(const TableSource&) = delete;

    template <typename T>
    Table<T> zeroed(std::size_t count) {
        if (!ws_) return Table<T>(checked_alloc<T>(count));
        return Table<T>(static_cast<T*>(ws_->zeroed_table(next_++, count * sizeof(T))));
    }
    // A table that keeps what earlier runs of the workspace wrote
    // (PackWorkspace::kept_table); without a workspace, a zeroed one.
    template <typename T>
    Table<T> kept(std::size_t count) {
        if (!ws_) return Table<T>(checked_alloc<T>(count));
        return Table<T>(static_cast<T*>(ws_->kept_table(next_++, count * sizeof(T))));
    }
    // The first value of this run's marks (PackWorkspace::begin_marks),
    // taken once before its marked tables; without a workspace 1, the marked
    // tables being fresh and zeroed.
    std::uint32_t mark_base(std::uint32_t span) { return ws_ ? ws_->begin_marks(span) : 1; }
    Table<std::uint32_t> marked(std::size_t count) {
        if (!ws_) return Table<std::uint32_t>(checked_alloc<std::uint32_t>(count));
        return Table<std::uint32_t>(
            static_cast<std::uint32_t*>(ws_->marked_table(next_++, count * sizeof(std::uint32_t))));
    }

private:
    PackWorkspace* ws_;
    std::size_t next_ = 0;
};

// A pass of the finder sees at most kBufferSize bytes (the window back and
// the bytes ahead); the buffer has room for two such, so that they move
// back to its start only now and then.
constexpr std::uint32_t kBufferSize = 65536;
constexpr std::uint32_t kBufferRoom = 2 * kBufferSize;
constexpr std::uint32_t kBufferPad = 64;  // room for word loads past the end
// Room past a short region's last position in the tables made by position.
constexpr std::uint32_t kSlotSlack = 64;

// Positions are counted from the region's first byte. The current position
// sits at offset `cur` of the buffer; every other position's offset follows
// from it, so the buffer's move back before a pass changes nothing that is
// kept by position.
struct FinderWindow {
    std::uint32_t window = 0;     // W: greatest distance, number of slots
    std::uint32_t wmask = 0;      // W - 1
    std::uint32_t max_match = 0;  // longest match
    std::uint32_t slots = 0;      // slots made: the window, or fewer for a short region
    std::uint32_t room = 0;       // buffer bytes: kBufferRoom, or kBufferSize when one pass holds the region

    Table<std::uint8_t> buf;
    std::uint32_t cur = 0;        // offset of the current position in buf
    std::uint64_t cur_pos = 0;    // region position of the current position
    std::uint32_t data_end = 0;   // offsets
    std::uint32_t chunk_end = 0;
    std::uint32_t slot = 0;       // the current position's slot

    FinderWindow(TableSource& tables, std::uint32_t window_size, std::uint32_t longest, std::uint32_t total_length)
        : window(window_size),
          wmask(window_size - 1u),
          max_match(longest),
          // A region shorter than the window never reaches the upper slots,
          // which are then not made at all.
          slots(static_cast<std::uint32_t>(std::min<std::uint64_t>(window_size, std::uint64_t{total_length} + kSlotSlack))),
          room(std::uint64_t{window_size} + total_length < kBufferSize ? kBufferSize : kBufferRoom),
          buf(tables.zeroed<std::uint8_t>(room + kBufferPad)) {}

    std::int64_t base() const { return static_cast<std::int64_t>(cur_pos) - cur; }  // position of offset 0
    std::uint32_t off(std::uint64_t p) const { return static_cast<std::uint32_t>(static_cast<std::int64_t>(p) - base()); }
    std::uint8_t byte_at(std::uint64_t p) const { return buf[off(p)]; }
    std::uint64_t data_end_pos() const { return static_cast<std::uint64_t>(base() + data_end); }
    std::uint64_t window_low(std::uint64_t pos) const { return pos >= window ? pos - window : 0; }
    // Whether the byte at offset o differs from the next (a plain position).
    bool plain_at(std::uint32_t o) const { return buf[o] != buf[o + 1]; }
    std::uint16_t pair_key(std::uint32_t o) const {
        return static_cast<std::uint16_t>((buf[o] | (buf[o + 1] << 8)) & 0x7FFF);
    }
};

// The size of the hash tables for a window and a region: about twice the
// positions they can hold at once.
inline std::uint32_t wanted_hash_bits(const FinderWindow& w, std::uint32_t total_length) {
    const std::uint32_t span = std::min(w.window, std::max<std::uint32_t>(total_length, 256));
    return static_cast<std::uint32_t>(std::bit_width(span - 1)) + 1;
}

}  // namespace vel::finder
