// The run chains: how the finder answers for positions inside runs of one
// byte value, and keeps what the plain pair-chain finder keeps per slot.
//
// What it holds. Per slot, as the plain finder's tables do: the run entry of
// the position (its run length, counted to data end when it went in, or one
// less than the position before it inside a run), and whether it took the
// full path into its pair chain (under the key of its two bytes, which the
// buffer holds for a window back: not kept again). Beside them, per slot, the
// newest chained position of the same run at or before it (last_full), and
// per position modulo 65536 the true end of its run (run_end), found ahead
// of the search by scan_runs up to data end; a run that reaches data end
// stays open and is finished by the next pass, which reads further. For the
// chained starts of runs of each byte value, a list through `bigger`: from
// the newest (member_head) to the nearest older start with a longer run
// entry, and so on.
//
// Why. The plain search at a position inside a run meets, among the
// candidates of its pair, the chained positions of older runs of the same
// byte; the rules on run entries move a candidate with a longer run forward
// inside it and cut one with a shorter run to it. When no candidate matches
// past the current run, only run lengths count, and of two candidates the
// nearer one wins only with a length at least as long: so the answer is at
// the first start on the `bigger` list whose run entry reaches the current
// run (or the position lies inside the newest run: distance 1). Positions
// that do match past their runs are the prefix chains' (prefix_chains.cpp),
// which take the run ends kept here.
//
// Invariants. A slot's entries describe the position that went in last in
// that slot, exactly as the plain finder's next and run tables would: the
// run entry is the plain finder's run entry, in_chain is true exactly when
// the plain finder's next entry is not the slot's own number. A `bigger`
// link goes from a start to the nearest older start on the list whose run
// entry is longer than its own (the starts passed over have entries no
// longer, and a newer start shadows them: it is nearer with at least their
// length); links that reach below the window end the list, which is why no
// list needs mending when positions leave the window. run_end holds a true run end for every position from
// the window's low end to run_known.
//
// Why the result equals the plain finder's. Entering a position follows the
// plain advance_window step by step (short path inside a run, full path for
// the call's first position, run starts and plain positions), so the run
// entries are the plain finder's, distances included; the search by the
// `bigger` list visits, in the plain finder's order of preference, exactly
// the candidates whose run-entry comparisons could win, and
// stale_slot_length reads the one slot the look ahead sees as the plain
// finder reads it.

#include "codec/run_chains.hpp"

#include <algorithm>

#include "codec/byte_access.hpp"

namespace vel::finder {

RunChains::RunChains(TableSource& tables, const FinderWindow& w, std::uint32_t total_length) : w_(w) {
    const std::uint32_t slots = w.slots;
    srun_ = tables.zeroed<std::uint16_t>(slots);
    in_chain_ = tables.zeroed<std::uint8_t>(slots);
    last_full_ = tables.zeroed<std::uint32_t>(slots);
    bigger_ = tables.zeroed<std::uint32_t>(slots);
    // A region shorter than the span never reaches the upper entries.
    run_end_ = tables.zeroed<std::uint32_t>(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kRunEndSpan, std::uint64_t{total_length} + kSlotSlack)));
}

void RunChains::clear() {
    const std::uint32_t slots = w_.slots;
    std::fill_n(srun_.get(), slots, 0);
    std::fill_n(in_chain_.get(), slots, 0);
    std::fill_n(last_full_.get(), slots, 0);
    std::fill_n(bigger_.get(), slots, 0);
    reset();
}

void RunChains::reset() {
    std::fill_n(member_head_, 256, 0);
    run_known_ = 0;
    run_open_ = false;
}

void RunChains::scan_runs() {
    const std::int64_t bias = w_.base();
    const std::uint8_t* const b = w_.buf.get();
    const std::uint32_t dend = w_.data_end;  // an offset
    const std::uint64_t dend_pos = w_.data_end_pos();
    const std::uint64_t low = w_.window_low(w_.cur_pos);
    std::uint32_t* const ends = run_end_.get();
    // An open run may have begun before the buffer: positions compare,
    // offsets only from the scanned end on.
    std::uint64_t known = run_known_;
    auto at = [&](std::uint64_t p) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(p) - bias); };
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    while (known < dend_pos) {
        if (!run_open_ && known >= low) {
            // Eight positions whose bytes each differ from the next are runs
            // of one: taken a word at a time, as the byte loop below would.
            std::uint32_t o = at(known);
            while (o + 9 <= dend) {
                if (!each_differs_from_next(b + o)) break;
                for (std::uint32_t i = 0; i < 8; ++i)
                    ends[(known + i) & (kRunEndSpan - 1)] = static_cast<std::uint32_t>(known + i + 1);
                known += 8;
                o += 8;
            }
            if (known >= dend_pos) break;
        }
        if (!run_open_) {
            run_byte_ = b[at(known)];
            run_scanned_ = known + 1;
            run_open_ = true;
        }
        std::uint32_t q = at(run_scanned_);
        const std::uint64_t fill = kOnes * run_byte_;
        while (q + 8 <= dend) {
            const std::uint64_t d = load64(b + q) ^ fill;
            if (d != 0) {
                q += first_difference(d);
                break;
            }
            q += 8;
        }
        while (q < dend && b[q] == run_byte_) ++q;
        const std::uint64_t q_pos = static_cast<std::uint64_t>(bias + q);
        if (q >= dend) {
            run_scanned_ = q_pos;
            break;
        }
        for (std::uint64_t p = std::max(known, low); p < q_pos; ++p)
            ends[p & (kRunEndSpan - 1)] = static_cast<std::uint32_t>(q_pos);
        known = q_pos;
        run_open_ = false;
    }
    run_known_ = known;
}

void RunChains::add_run_start(std::uint8_t c, std::uint64_t p, std::uint32_t run) {
    const std::uint32_t mask = w_.wmask;
    const std::uint64_t low = p + 1 >= w_.window ? p + 1 - w_.window : 0;
    std::uint32_t t = member_head_[c];
    while (t != 0) {
        const std::uint64_t tp = t - 1;
        if (tp < low) {
            t = 0;
            break;
        }
        if (srun_[tp & mask] > run) break;
        t = bigger_[tp & mask];
    }
    bigger_[p & mask] = t;
    member_head_[c] = static_cast<std::uint32_t>(p + 1);
}

void RunChains::enter_many(std::uint32_t count) {
    if (count == 0) return;
    std::uint32_t prev_run = enter_first();
    // Locals: the stores below go through byte pointers, which the compiler
    // must assume to reach any member.
    const std::uint32_t mask = w_.wmask;
    std::uint32_t s = (w_.slot + 1) & mask;
    std::uint32_t o = w_.cur + 1;
    std::uint64_t p = w_.cur_pos + 1;
    const std::uint8_t* const b = w_.buf.get();
    std::uint16_t* const run_entry = srun_.get();
    std::uint8_t* const chained = in_chain_.get();
    std::uint32_t* const last = last_full_.get();
    for (std::uint32_t i = 1; i < count; ++i) {
        // Eight plain positions (each byte differs from the next) whose run
        // ends are known, in slots that do not wrap: runs of one, chained,
        // none a run start; what the step below gives each of them.
        if (i + 8 <= count && p + 8 <= run_known_ && s + 8 <= mask + 1) {
            if (each_differs_from_next(b + o)) {
                for (std::uint32_t k = 0; k < 8; ++k) {
                    chained[s + k] = 1;
                    last[s + k] = static_cast<std::uint32_t>(p + k);
                    run_entry[s + k] = 1;
                }
                prev_run = 1;
                s = (s + 8) & mask;
                o += 8;
                p += 8;
                i += 7;
                continue;
            }
        }
        std::uint32_t run;
        if (prev_run >= 3) {
            // Inside a run: only the run entry stands for it.
            run = prev_run - 1;
            chained[s] = 0;
            last[s] = last[(s - 1) & mask];
        } else {
            run = run_to_end(p);
            chained[s] = 1;
            last[s] = static_cast<std::uint32_t>(p);
            if (b[o] == b[o + 1]) add_run_start(b[o], p, run);
        }
        run_entry[s] = static_cast<std::uint16_t>(run);
        prev_run = run;
        s = (s + 1) & mask;
        ++o;
        ++p;
    }
}

Match RunChains::search_run_starts(std::uint64_t pos, std::uint8_t c, std::uint32_t run, std::uint64_t low) const {
    const std::uint32_t mask = w_.wmask;
    std::uint32_t v = member_head_[c];
    if (v == 0 || v - 1 < low) return Match{};
    std::uint64_t q = v - 1;
    std::uint32_t r = srun_[q & mask];
    const std::uint32_t cap = std::min(run, w_.max_match);
    if (r > pos - q) return Match{cap, 1};  // pos lies inside its run
    auto distance = [&](std::uint64_t at, std::uint32_t at_run) {
        std::uint64_t d = pos - at;
        if (at_run >= run) d -= at_run - run;
        return static_cast<std::uint32_t>(d);
    };
    Match best{std::min(r, cap), distance(q, r)};
    while (r < cap) {
        v = bigger_[q & mask];
        if (v == 0 || v - 1 < low) break;
        q = v - 1;
        r = srun_[q & mask];
        best = Match{std::min(r, cap), distance(q, r)};
    }
    return best;
}

std::uint32_t RunChains::stale_slot_length() const {
    if (w_.cur_pos < w_.window) return 0;
    const std::uint32_t s = w_.slot;
    const std::uint32_t cur = w_.cur;
    const std::uint8_t* const b = w_.buf.get();
    // The slot's position, a window back, entered its pair chain under
    // the key of its bytes, which the buffer still holds.
    if (!in_chain_[s] || w_.pair_key(cur - w_.window) != w_.pair_key(cur + 1)) return 0;
    if (b[cur] != b[cur + 1] || b[cur + 1] != b[cur + 2]) return 0;
    if (srun_[s] <= 1) return 1;
    return std::min(run_to_end(w_.cur_pos + 1), w_.max_match);
}

}  // namespace vel::finder
