// The prefix chains: how the finder finds, for a position inside a run, the
// candidates that match past the run, without walking the pair chain.
//
// What it holds. Seven levels of hash chains. On level k a position p with
// byte c and run length r (the true one, from run_chains) is chained under
// the hash of (c, r, the first n_k bytes after its run), n_k being 1, 2, 3,
// 4, 8, 16 or 32; each level has a head table by hash and, by slot, how far
// back the next older entry of the same hash lies. `inserted` tells, per
// level, below which position every position has gone in.
//
// Why. A candidate of the plain search whose run entry differs from the
// current run length is moved inside its run or cut to it (run_chains
// answers for those); a candidate with the same run length is compared
// byte by byte after the runs. So the candidates that can match past the
// run are exactly the positions with the same byte and run length, ordered
// by the bytes after the run; of them the plain finder takes the longest
// and, of equal lengths, the nearest. Walking one level's chain newest
// first and climbing to a longer prefix as soon as a candidate shares more
// bytes skips every candidate that cannot share as many.
//
// Long runs. The positions of one run share its byte, its end and the bytes
// after it; they differ only in their run length. So every position of a
// run of kLongRun bytes or more whose run is kLongRun or longer is
// represented by one entry of the run, on run chains hashed by the byte and
// the bytes after the run alone: a search with run length r takes from each
// entry the one position e - r of that run length, when the run reaches
// back that far. A run thus costs one entry a level instead of one for each
// of its positions. The entries live in a ring per level with one entry
// more than the long runs a window holds (W / kLongRun + 1): one written
// over lies beyond the window, and a walk stops at it (its key or its order
// gives it away, and its end lies below the window's).
//
// Invariants. A position goes in only once its run end and the n_k bytes
// after it are known (before data end): a level whose prefix reaches past
// data end waits, and so does every later position on it, whose run ends
// no sooner; levels of longer prefixes never stand ahead of shorter ones.
// Links farther back than the window are cut to W + 1, which ends every
// walk all the same. Positions whose run reaches the longest match are
// never searched for beyond it, and plain positions are the tree's when it
// is used: neither goes in.
//
// Tables kept from run to run. A workspace lends the heads and the links
// as earlier runs left them, uncleared. A head holds its newest position
// plus mark_base_, and the workspace gives each run a mark_base_ above
// every value that an earlier run wrote into the heads (begin_marks; a
// fresh table holds 0, below every base). So a head this run has not
// written holds less than mark_base_, and every walk stops at the first
// entry below mark_base_ + low, before it reads that entry's link: a stale
// head is taken for an empty one, never for a position. A link is read only
// for an entry the walk has taken, a position of this run within the
// window that stands on that level's chain (a climb moves to a level whose
// prefix the candidate shares within data end, where it went in too); its
// slot was written when it went in, and no later position has had that
// slot since, the window's positions having slots of their own. The first
// link of a chain leads from a position to the stale head's value or, cut
// to the window, still below mark_base_ + low: the walk ends where it ended
// when heads were cleared to 0. So an earlier run's entries are never read
// as this run's, and the walks, and the packed bytes, are those of fresh
// tables.
//
// Why the result equals the plain finder's. Every candidate that the plain
// search would compare past its run stands on the chain of every level
// whose prefix it shares with the current position; the hash joins others,
// which the byte and run-length tests and the comparison throw out. A
// candidate found this way is the plain finder's only when its chained
// representative has the run entry the plain finder would read
// (chained_run_ends_at); the walk goes from new to old and takes only
// strictly longer lengths, so of equal lengths the nearest stays, as in the
// plain walk from old to new that takes lengths not below the best.

#include "codec/prefix_chains.hpp"

#include <algorithm>

#include "codec/byte_access.hpp"

namespace vel::finder {

static_assert(PrefixChains::kContinuation[PrefixChains::kLevels - 1] <= 32);

PrefixChains::PrefixChains(TableSource& tables, const FinderWindow& w, const RunChains& runs, std::uint32_t total_length,
                           bool plain_in_tree)
    : w_(w), runs_(runs), plain_in_tree_(plain_in_tree) {
    const std::uint32_t wanted_bits = wanted_hash_bits(w, total_length);
    run_ring_size_ = w.slots / kLongRun + 2;
    // Positions that go in lie below total_length.
    mark_base_ = tables.mark_base(total_length);
    for (int k = 0; k < kLevels; ++k) {
        // The short prefixes have the long chains: they get the bigger
        // tables. Only positions in runs go in, a few in most data: tables
        // of 64 KB are touched at a few thousand places a megabyte, where
        // 256 KB ones took a page fault for most of their pages, and the
        // chains of the bench's fills and runs were no longer at 2^16.
        hash_bits_[k] = std::clamp<std::uint32_t>(wanted_bits, 9, k < 3 ? 14 : 13);
        hash_shift_[k] = 64 - hash_bits_[k];
        lhead_[k] = tables.marked(std::size_t{1} << hash_bits_[k]);
        lprev_[k] = tables.kept<std::uint16_t>(w.slots);
        run_head_[k] = tables.zeroed<std::uint16_t>(std::size_t{1} << kRunHashBits);
        run_ring_[k] = tables.zeroed<RunEntry>(run_ring_size_);
    }
}

void PrefixChains::clear() {
    for (int k = 0; k < kLevels; ++k) {
        std::fill_n(lhead_[k].get(), std::size_t{1} << hash_bits_[k], 0);
        std::fill_n(run_head_[k].get(), std::size_t{1} << kRunHashBits, 0);
        std::fill_n(run_ring_[k].get(), run_ring_size_, RunEntry{0, 0, 0});
    }
    reset();
}

void PrefixChains::reset() {
    for (std::uint64_t& n : inserted_) n = 0;
    for (int k = 0; k < kLevels; ++k) {
        run_next_[k] = 0;
        run_last_[k] = 0;
    }
}

PrefixChains::HashInput PrefixChains::hash_input(std::uint8_t c, std::uint32_t run, std::uint32_t cont_off) const {
    HashInput in;
    in.base = (std::uint64_t{c} | (std::uint64_t{run} << 8)) * 0xC2B2AE3D27D4EB4Full;
    const std::uint8_t* p = w_.buf.get() + cont_off;
    for (int i = 0; i < 4; ++i) in.w[i] = load64(p + 8 * i);
    return in;
}

std::uint32_t PrefixChains::level_hash(int k, const HashInput& in) const {
    const std::uint32_t n = kContinuation[k];
    std::uint64_t x = in.base;
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) x = mix(x, in.w[i / 8]);
    if (i < n) x ^= first_bytes(in.w[i / 8], n - i);
    return finish_hash(k, x);
}

std::uint32_t PrefixChains::finish_hash(int k, std::uint64_t x) const {
    return static_cast<std::uint32_t>((x * 0x9E3779B97F4A7C15ull) >> hash_shift_[k]);
}

// The hashes of levels lo to hi - 1 at once, as level_hash gives them.
void PrefixChains::level_hashes(const HashInput& in, int lo, int hi, std::uint32_t* out) const {
    // The mixes of the first 0 to 4 words.
    std::uint64_t mixed[5];
    mixed[0] = in.base;
    for (int i = 0; i < 4; ++i) mixed[i + 1] = mix(mixed[i], in.w[i]);
    for (int k = lo; k < hi; ++k) {
        const std::uint32_t words = kContinuation[k] / 8;
        const std::uint32_t rest = kContinuation[k] % 8;
        out[k] = finish_hash(k, rest != 0 ? mixed[words] ^ first_bytes(in.w[words], rest) : mixed[words]);
    }
}

void PrefixChains::run_hashes(const HashInput& in, int lo, int hi, std::uint32_t* out) const {
    level_hashes(in, lo, hi, out);
    // level_hashes finished them for the level tables, whose bits are at
    // least as many: keep the top bits.
    for (int k = lo; k < hi; ++k) out[k] >>= hash_bits_[k] - kRunHashBits;
}

// The next older entry (a position plus mark_base_) on a level's chain; at
// the end of the chain, a value below the window (a stale head's, or one
// farther back than the window).
std::uint32_t PrefixChains::chain_next(int k, std::uint32_t v) const {
    const std::uint16_t d = lprev_[k][(v - mark_base_) & w_.wmask];
    return d != 0 ? v - d : 0;
}

// Whether a position of this run length can ever be found on the chains: a
// search there looks for the same run length below the longest match, and
// plain positions are the tree's.
bool PrefixChains::chain_worthy(std::uint32_t run) const {
    return run < w_.max_match && (run >= 2 || !plain_in_tree_);
}

// All levels of a position at once and a batch of positions at a time, so
// that the table lines are fetched together.
void PrefixChains::update() {
    const std::uint64_t dend = w_.data_end_pos();
    const std::uint64_t low = w_.window_low(w_.cur_pos);
    const std::uint64_t limit = std::min(w_.cur_pos, runs_.known());
    std::uint64_t start[kLevels];
    for (int k = 0; k < kLevels; ++k) start[k] = std::max(inserted_[k], low);
    if (start[0] >= limit) {
        prefetch_current(dend);
        return;
    }
    // Run ends grow with the position: the last one tells for them all.
    if (start[0] == start[kLevels - 1] && runs_.end_of(limit - 1) + kContinuation[kLevels - 1] <= dend) {
        // All levels stand at the same place, and no prefix reaches past
        // data end: every position goes on every level.
        enter_all_levels(start[0], limit);
        for (int k = 0; k < kLevels; ++k) inserted_[k] = std::max(inserted_[k], limit);
        prefetch_current(dend);
        return;
    }
    int hi = kLevels;  // levels below hi are not waiting
    std::uint64_t p = start[kLevels - 1];
    constexpr int kBatch = 8;
    while (p < limit && hi > 0) {
        std::uint32_t hs[kBatch][kLevels];
        std::uint8_t los[kBatch];
        std::uint8_t his[kBatch];
        const std::uint64_t first = p;
        int n = 0;
        for (; p < limit && n < kBatch; ++p, ++n) {
            const std::uint64_t e = runs_.end_of(p);
            while (hi > 0 && e + kContinuation[hi - 1] > dend) {
                --hi;
                inserted_[hi] = std::max(inserted_[hi], p);
            }
            if (hi == 0) break;
            int lo = 0;
            while (start[lo] > p) ++lo;
            if (e - p >= kLongRun) {
                for (int k = lo; k < hi; ++k)
                    if (run_last_[k] != e + 1) enter_run(k, e);
                lo = hi;
            }
            if (!chain_worthy(static_cast<std::uint32_t>(e - p))) lo = hi;
            los[n] = static_cast<std::uint8_t>(lo);
            his[n] = static_cast<std::uint8_t>(hi);
            if (lo >= hi) continue;
            const HashInput in = hash_input(w_.byte_at(p), static_cast<std::uint32_t>(e - p), w_.off(e));
            if (lo == 0 && hi == kLevels) {
                level_hashes(in, 0, kLevels, hs[n]);
                for (int k = 0; k < kLevels; ++k) prefetch(lhead_[k].get() + hs[n][k]);
            } else {
                level_hashes(in, lo, hi, hs[n]);
                for (int k = lo; k < hi; ++k) prefetch(lhead_[k].get() + hs[n][k]);
            }
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t q = first + static_cast<std::uint64_t>(i);
            if (los[i] == 0 && his[i] == kLevels) {
                for (int k = 0; k < kLevels; ++k) enter(k, q, hs[i][k]);
            } else {
                for (int k = los[i]; k < his[i]; ++k) enter(k, q, hs[i][k]);
            }
        }
    }
    for (int k = 0; k < hi; ++k) inserted_[k] = std::max(inserted_[k], p);
    prefetch_current(dend);
}

// Positions from first to limit on every level, a batch at a time so that
// the table lines are fetched together.
void PrefixChains::enter_all_levels(std::uint64_t first, std::uint64_t limit) {
    constexpr int kBatch = 8;
    const std::uint32_t window = w_.window;
    const std::uint32_t wmask = w_.wmask;
    std::uint32_t* heads[kLevels];
    std::uint16_t* links[kLevels];
    for (int k = 0; k < kLevels; ++k) {
        heads[k] = lhead_[k].get();
        links[k] = lprev_[k].get();
    }
    std::uint32_t hs[kBatch][kLevels];
    std::uint64_t at[kBatch];
    int n = 0;
    auto flush = [&] {
        for (int i = 0; i < n; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>(at[i] + mark_base_);
            const std::uint32_t sl = static_cast<std::uint32_t>(at[i] & wmask);
            for (int k = 0; k < kLevels; ++k) {
                std::uint32_t& head = heads[k][hs[i][k]];
                // A link farther than the window back is never followed
                // to its end: anything beyond the window serves (as enter).
                links[k][sl] = static_cast<std::uint16_t>(std::min(v - head, window + 1));
                head = v;
            }
        }
        n = 0;
    };
    for (std::uint64_t q = first; q < limit; ++q) {
        if (plain_in_tree_) {
            // Plain positions are the tree's: passed over at a glance, eight
            // at a time where each of eight bytes differs from the next
            // (all of them known: q + 8 lies below limit).
            while (q + 8 < limit && each_differs_from_next(w_.buf.get() + w_.off(q))) q += 8;
            while (q < limit && runs_.end_of(q) == q + 1) ++q;
            if (q == limit) break;
        }
        const std::uint64_t e = runs_.end_of(q);
        const std::uint32_t run = static_cast<std::uint32_t>(e - q);
        if (run >= kLongRun) {
            if (run_last_[0] != e + 1)
                for (int k = 0; k < kLevels; ++k) enter_run(k, e);
            continue;
        }
        if (!chain_worthy(run)) continue;
        level_hashes(hash_input(w_.byte_at(q), run, w_.off(e)), 0, kLevels, hs[n]);
        for (int k = 0; k < kLevels; ++k) prefetch(heads[k] + hs[n][k]);
        at[n] = q;
        if (++n == kBatch) flush();
    }
    flush();
}

// The current position goes in next: fetch its lines meanwhile.
void PrefixChains::prefetch_current(std::uint64_t dend) {
    const std::uint64_t cur_pos = w_.cur_pos;
    if (cur_pos < runs_.known()) {
        const std::uint64_t e = runs_.end_of(cur_pos);
        if (e - cur_pos >= kLongRun || !chain_worthy(static_cast<std::uint32_t>(e - cur_pos))) return;
        int top = 0;
        while (top < kLevels && e + kContinuation[top] <= dend) ++top;
        if (top > 0) {
            std::uint32_t hs[kLevels];
            level_hashes(hash_input(w_.buf[w_.cur], static_cast<std::uint32_t>(e - cur_pos), w_.off(e)), 0, top, hs);
            for (int k = 0; k < top; ++k) prefetch(lhead_[k].get() + hs[k]);
        }
    }
}

// Puts position q at the head of its chain on level k.
void PrefixChains::enter(int k, std::uint64_t q, std::uint32_t h) {
    const std::uint32_t v = static_cast<std::uint32_t>(q + mark_base_);
    std::uint32_t& head = lhead_[k][h];
    // A link farther than the window back is never followed to its end:
    // anything beyond the window serves. From a head that holds none (a
    // value below mark_base_, at most v - 1) the link leads to that value
    // itself or to one above it that still lies below the window: the walk
    // ends there either way.
    lprev_[k][q & w_.wmask] = static_cast<std::uint16_t>(std::min(v - head, w_.window + 1));
    head = v;
}

void PrefixChains::enter_run(int k, std::uint64_t e) {
    std::uint32_t h[kLevels];
    run_hashes(hash_input(w_.byte_at(e - 1), 0, w_.off(e)), k, k + 1, h);
    RunEntry& entry = run_ring_[k][run_next_[k]];
    std::uint16_t& head = run_head_[k][h[k]];
    entry = RunEntry{static_cast<std::uint32_t>(e), static_cast<std::uint16_t>(h[k]), head};
    head = static_cast<std::uint16_t>(run_next_[k] + 1);
    run_next_[k] = (run_next_[k] + 1) % run_ring_size_;
    run_last_[k] = e + 1;
}

// As search_beyond_run, for a run length of kLongRun or more: the candidates
// are the positions e - run of the long runs on the run chains.
Match PrefixChains::search_long_run(std::uint64_t pos, std::uint8_t c, std::uint32_t run, std::uint32_t avail,
                                    std::uint32_t min_length, std::uint64_t low) const {
    const std::uint8_t* const b = w_.buf.get();
    const std::uint32_t max_match = w_.max_match;
    const std::uint32_t cont_off = w_.off(pos) + run;
    const std::uint32_t max_cont = avail - run;
    const std::uint32_t best_bound = std::min(avail, max_match);
    const std::uint32_t min_lc = min_length - run;
    Match best{min_length - 1, 0};
    const HashInput in = hash_input(c, 0, cont_off);
    std::uint32_t hs[kLevels];
    run_hashes(in, 0, kLevels, hs);
    int top = 0;
    while (top + 1 < kLevels && kContinuation[top + 1] <= max_cont) ++top;
    int level = 0;
    while (level < top && kContinuation[level + 1] <= min_lc) ++level;
    std::uint32_t v = run_head_[level][hs[level]];
    std::uint64_t newer_end = ~std::uint64_t{0};  // the walk meets ever older ends
    std::uint64_t taken_from = ~std::uint64_t{0}; // ends from here on were weighed on a lower level
    while (v != 0) {
        const RunEntry& entry = run_ring_[level][v - 1];
        // Written over, or left from an earlier region: this and every
        // older entry lie out of reach.
        if (entry.key != hs[level] || entry.end >= newer_end || entry.end < low + run) break;
        const std::uint64_t e = entry.end;
        newer_end = e;
        v = entry.older;
        if (e >= taken_from) continue;
        const std::uint64_t s = e - run;
        if (s >= pos || w_.byte_at(s) != c || runs_.end_of(s) != e) continue;
        const std::uint32_t lc = common_length(b + w_.off(e), b + cont_off, max_cont);
        const std::uint32_t len = std::min(run + lc, max_match);
        if (len <= best.length || !runs_.chained_run_ends_at(s, run, low)) continue;
        best = Match{len, static_cast<std::uint32_t>(pos - s)};
        if (len >= best_bound) break;
        // Only runs that share more bytes than lc can do better: go on
        // among the older ones on the level of the longest prefix they
        // share. Every newer one there shares that prefix and so stood on
        // this level's chain too, where it has been weighed.
        int up = level;
        while (up < top && kContinuation[up + 1] <= lc + 1) ++up;
        if (up > level) {
            level = up;
            v = run_head_[up][hs[up]];
            newer_end = ~std::uint64_t{0};
            taken_from = e;
        }
    }
    return best;
}

Match PrefixChains::search_beyond_run(std::uint64_t pos, std::uint8_t c, std::uint32_t run, std::uint32_t avail,
                                      std::uint32_t need, std::uint64_t low) const {
    const std::uint8_t* const b = w_.buf.get();
    const std::uint32_t max_match = w_.max_match;
    const std::uint32_t pos_off = w_.off(pos);
    const std::uint32_t cont_off = pos_off + run;
    const std::uint32_t max_cont = avail - run;
    const std::uint32_t best_bound = std::min(avail, max_match);
    const std::uint32_t min_length = std::max(run + 1, need);
    if (min_length > best_bound) return Match{min_length - 1, 0};
    // Every position that can count shares at least min_lc bytes after the
    // run: start on the longest prefix that all of them share.
    if (run >= kLongRun) return search_long_run(pos, c, run, avail, min_length, low);
    const std::uint32_t min_lc = min_length - run;
    Match best{min_length - 1, 0};
    const HashInput in = hash_input(c, run, cont_off);
    int top = 0;  // highest level usable for this position
    while (top + 1 < kLevels && kContinuation[top + 1] <= max_cont) ++top;
    int level = 0;
    while (level < top && kContinuation[level + 1] <= min_lc) ++level;
    std::uint32_t v = lhead_[level][level_hash(level, in)];
    // Entries below this hold no position of the window: none, an earlier
    // run's, or one too far back.
    const std::uint64_t live_from = low + mark_base_;
    // Only positions that share more bytes than lc can do better.
    auto climb = [&](std::uint32_t lc, std::uint32_t& next) {
        int up = level;
        while (up < top && kContinuation[up + 1] <= lc + 1) ++up;
        if (up > level) {
            level = up;
            next = kContinuation[up] <= lc ? chain_next(up, v) : lhead_[up][level_hash(up, in)];
        }
    };
    if (run == 1) {
        // Every position whose byte after the first matches has a run of one
        // too, and stands in its pair chain for itself.
        const std::uint8_t* const x = b + pos_off;
        while (v >= live_from) {
            const std::uint64_t s = v - mark_base_;
            std::uint32_t next = chain_next(level, v);
            const std::uint8_t* const y = b + w_.off(s);
            if (*y == c) {
                const std::uint32_t lc = common_length(y + 1, x + 1, max_cont);
                const std::uint32_t len = std::min(1 + lc, max_match);
                if (len > best.length) {
                    best = Match{len, static_cast<std::uint32_t>(pos - s)};
                    if (len >= best_bound) break;
                    climb(lc, next);
                }
            }
            v = next;
        }
        return best;
    }
    while (v >= live_from) {
        const std::uint64_t s = v - mark_base_;
        std::uint32_t next = chain_next(level, v);
        if (w_.byte_at(s) == c) {
            const std::uint64_t e = runs_.end_of(s);
            if (e - s == run) {
                const std::uint32_t lc = common_length(b + w_.off(e), b + cont_off, max_cont);
                const std::uint32_t len = std::min(run + lc, max_match);
                if (len > best.length && runs_.chained_run_ends_at(s, run, low)) {
                    best = Match{len, static_cast<std::uint32_t>(pos - s)};
                    if (len >= best_bound) break;
                    climb(lc, next);
                }
            }
        }
        v = next;
    }
    return best;
}

}  // namespace vel::finder
