// The prefix chains of the match finder: hash chains of positions by their
// byte, their run length and the first 1 to 32 bytes after the run, and run
// chains that hold each long run once, by its end.
// codec/prefix_chains.cpp says why and what holds.
#pragma once

#include <cstdint>

#include "codec/finder_window.hpp"
#include "codec/match_finder.hpp"
#include "codec/run_chains.hpp"

namespace vel::finder {

class PrefixChains {
public:
    static constexpr int kLevels = 7;
    // Prefix lengths, after the run at a position, of the levels' chains.
    static constexpr std::uint32_t kContinuation[kLevels] = {1, 2, 3, 4, 8, 16, 32};
    // Runs at least this long stand on the run chains once, by their end,
    // for all their positions whose run is this long or longer.
    static constexpr std::uint32_t kLongRun = 64;

    // plain_in_tree: the position tree answers for plain positions, which
    // then stay out of the chains.
    PrefixChains(TableSource& tables, const FinderWindow& w, const RunChains& runs, std::uint32_t total_length,
                 bool plain_in_tree);

    void clear();
    void reset();

    // Enters every position before the current one whose run and following
    // bytes are known.
    void update();

    // Positions whose first bytes equal those at pos through the run and
    // beyond it: the longest, and the nearest among the longest, as the
    // pair chain would give it. Only lengths above the run and of at least
    // need count; distance 0 when there is none.
    Match search_beyond_run(std::uint64_t pos, std::uint8_t c, std::uint32_t run, std::uint32_t avail,
                            std::uint32_t need, std::uint64_t low) const;

private:
    // The words after a run and what stands for the byte and the run.
    struct HashInput {
        std::uint64_t base;
        std::uint64_t w[4];
    };
    HashInput hash_input(std::uint8_t c, std::uint32_t run, std::uint32_t cont_off) const;
    std::uint32_t level_hash(int k, const HashInput& in) const;
    std::uint32_t finish_hash(int k, std::uint64_t x) const;
    void level_hashes(const HashInput& in, int lo, int hi, std::uint32_t* out) const;
    // The same mixes, finished for the run chains' tables.
    void run_hashes(const HashInput& in, int lo, int hi, std::uint32_t* out) const;
    std::uint32_t chain_next(int k, std::uint32_t v) const;
    bool chain_worthy(std::uint32_t run) const;
    void enter_all_levels(std::uint64_t first, std::uint64_t limit);
    void prefetch_current(std::uint64_t dend);
    void enter(int k, std::uint64_t q, std::uint32_t h);
    // Puts the long run ending at e (its byte at e - 1) on level k's run
    // chain, once.
    void enter_run(int k, std::uint64_t e);
    Match search_long_run(std::uint64_t pos, std::uint8_t c, std::uint32_t run, std::uint32_t avail,
                          std::uint32_t min_length, std::uint64_t low) const;

    const FinderWindow& w_;
    const RunChains& runs_;
    bool plain_in_tree_;
    std::uint32_t hash_bits_[kLevels];
    std::uint32_t hash_shift_[kLevels];  // 64 - hash_bits
    // What stands for position 0 in the heads: a head holds the position of
    // its newest entry plus mark_base_, and anything below mark_base_ for
    // none (prefix_chains.cpp says why the heads need no clearing).
    std::uint32_t mark_base_ = 1;
    Table<std::uint32_t> lhead_[kLevels];
    Table<std::uint16_t> lprev_[kLevels];  // by slot: how far back the next older entry lies
    std::uint64_t inserted_[kLevels] = {};

    // The run chains: per level, the long runs by the hash of their byte and
    // the first bytes after them, newest first, in a ring of entries.
    static constexpr std::uint32_t kRunHashBits = 9;
    // Entries per ring: one more than the long runs a window of the slots
    // can hold, so that an entry written over lies beyond the window.
    std::uint32_t run_ring_size_ = 0;
    struct RunEntry {
        std::uint32_t end;    // the run's end: one past its last byte (regions are below 4 GB)
        std::uint16_t key;    // the hash it stands under
        std::uint16_t older;  // ring index + 1 of the next older entry of the hash, 0 for none
    };
    Table<std::uint16_t> run_head_[kLevels];  // by hash: ring index + 1 of the newest entry, 0 for none
    Table<RunEntry> run_ring_[kLevels];
    std::uint32_t run_next_[kLevels] = {};    // the ring index written next
    std::uint64_t run_last_[kLevels] = {};    // end + 1 of the run entered last, 0 for none
};

}  // namespace vel::finder
