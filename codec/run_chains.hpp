// The run chains of the match finder: for every position its run length and
// whether it stands in its pair chain, the true ends of runs, and for every
// run start the nearest older start of the same byte with a longer run.
// codec/run_chains.cpp says why and what holds.
#pragma once

#include <cstdint>

#include "codec/finder_window.hpp"
#include "codec/match_finder.hpp"

namespace vel::finder {

class RunChains {
public:
    // Run ends are kept by position modulo this span.
    static constexpr std::uint32_t kRunEndSpan = 65536;

    RunChains(TableSource& tables, const FinderWindow& w, std::uint32_t total_length);

    // Empties the tables and the state, for a fresh start.
    void clear();
    // The state apart from the tables.
    void reset();

    // Finds the ends of runs up to data end.
    void scan_runs();
    // Every position below it has its true run end.
    std::uint64_t known() const { return run_known_; }
    // The true end of the run through p (p below known()).
    std::uint64_t end_of(std::uint64_t p) const { return run_end_[p & (kRunEndSpan - 1)]; }
    // Run length at p counted up to data end.
    std::uint32_t run_to_end(std::uint64_t p) const {
        if (p < run_known_) return static_cast<std::uint32_t>(end_of(p) - p);
        return static_cast<std::uint32_t>(w_.data_end_pos() - p);
    }

    // Enters count positions from the current one on, as the plain finder's
    // advance_window does; the caller then moves the window past them.
    void enter(std::uint32_t count) {
        if (count == 1)
            enter_first();  // a literal: the most frequent call by far
        else
            enter_many(count);
    }

    // Whether a chained position of the run through s has its run entry end
    // exactly where the run at s ends, and lies in the window.
    bool chained_run_ends_at(std::uint64_t s, std::uint32_t run, std::uint64_t low) const {
        const std::uint64_t q = last_full_[s & w_.wmask];
        return q >= low && q + srun_[q & w_.wmask] == s + run;
    }

    // Chained positions whose two bytes are c, by their run entries alone:
    // the best of them when none matches past the run at pos.
    Match search_run_starts(std::uint64_t pos, std::uint8_t c, std::uint32_t run, std::uint64_t low) const;

    // What the pair chain's entry in the current slot gives the look one
    // position ahead, which runs before the current position goes in: the
    // slot still holds the position one window back, which the slot
    // arithmetic reads as distance 1.
    std::uint32_t stale_slot_length() const;

private:
    void add_run_start(std::uint8_t c, std::uint64_t p, std::uint32_t run);
    void enter_many(std::uint32_t count);
    // The first position of a call takes the full path into its pair chain,
    // wherever it lies; its run entry is returned.
    std::uint32_t enter_first() {
        const std::uint32_t s = w_.slot;
        const std::uint32_t o = w_.cur;
        const std::uint64_t p = w_.cur_pos;
        const std::uint8_t* const b = w_.buf.get();
        const std::uint32_t run = run_to_end(p);
        in_chain_[s] = 1;
        last_full_[s] = static_cast<std::uint32_t>(p);
        if (b[o] == b[o + 1]) add_run_start(b[o], p, run);
        srun_[s] = static_cast<std::uint16_t>(run);
        return run;
    }

    const FinderWindow& w_;

    // By slot: what the pair chains and run entries hold for each position.
    Table<std::uint16_t> srun_;       // run entry
    Table<std::uint8_t> in_chain_;    // entered into its pair chain (full path)
    Table<std::uint32_t> last_full_;  // newest chained position at or before it, same run
    Table<std::uint32_t> bigger_;     // for chained run starts: older one of the same byte with a longer run
    std::uint32_t member_head_[256] = {};  // newest chained position whose two bytes are equal, by byte + 1

    // True run ends, by position modulo kRunEndSpan, for positions below run_known_.
    Table<std::uint32_t> run_end_;
    std::uint64_t run_known_ = 0;
    bool run_open_ = false;  // the run starting at run_known_ reaches data end
    std::uint8_t run_byte_ = 0;
    std::uint64_t run_scanned_ = 0;
};

}  // namespace vel::finder
