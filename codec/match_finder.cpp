// How the match finder finds what walking every pair chain finds, faster.
//
// The plain search walks, at every decision, the whole chain of positions
// that share the current position's two bytes, oldest first; a candidate
// whose run entry differs from the current run moves inside its run or is
// cut to it, and of equal lengths the nearer candidate wins. Its answer is a
// function of the bytes alone: the longest match of at least two bytes in
// the window (cut to the longest match), the nearest among the longest, with
// the rule on far 2-byte matches. Every structure below answers the same
// question for one class of positions, and is exact for it.
//
// Plain positions (a byte that differs from the next). Every candidate with
// the same two bytes is plain too, so the answer is the plain longest match
// among plain positions. A binary tree per hash of four bytes holds them,
// newest at the root, ordered by the bytes that follow: the insertion walk
// of a position visits every node with no newer node between it and the
// position in that order, which includes the nearest node of the longest
// match (any node between it and the position shares at least as many
// bytes and would be newer), so taking the first strictly longer length on
// the way down gives the nearest among the longest. Three-byte matches come
// from chains by a hash of three bytes (the nearest wins), two-byte ones
// from the newest plain position of each pair. A node whose match reaches
// the limit is replaced by the new one with its subtrees: no later search
// can tell them apart within the limit.
//
// Positions in runs. Their candidates are ordered by run length first: a
// candidate with a longer run moves inside it, one with a shorter run is cut
// to it. Hash chains by (byte, run length, the first 1 to 32 bytes after the
// run) find the candidates of the same run and the longest continuation,
// level by level as the shared prefix grows; the run starts of each byte are
// linked to the nearest older start with a longer run, which answers the
// candidates that match no further than their runs. Only first positions of
// runs and plain positions stand for themselves, as in the plain finder.
//
// Decisions. The look one position ahead keeps its answer for the next
// position; the tree's answers are kept for a decision made again at the
// start of the next chunk; the slot that the look ahead sees still holding
// the position one window back is read as the plain finder reads it.
//
// Bounding the work. Long comparisons are remembered by distance, so that
// the positions after one, met at the same distance, do not compare the same
// bytes again. Inside a stretch of short period d the tree holds chains of
// nodes one step d apart whose comparisons would each run the length of the
// stretch, and every walk of the next stretch passes along such a chain:
// PeriodicSteps proves each node's match length and side from the node
// before it (see the rule there), so the walk reads only their links, which
// it would set to the values they already hold. What one walk read of a
// chain is remembered for its tree (ChainMemo); every link written goes
// through one place that cuts the remembered chain at the node whose link
// changes, so what is remembered is always what the links hold. The bytes of
// a stretch are compared once per stretch and period (Repetition), not once
// per walk: they are facts about the data. None of these changes which node
// a walk meets or what it writes; they only spare reading what is known.
//
// Periods above 32 and inputs whose structure is none of these still walk
// node by node: the work per position is bounded by the tree's depth there.

#include "codec/match_finder.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "io/stream_helpers.hpp"

namespace vel {

bool match_limits_supported(const PackParams& p) {
    const std::uint32_t w = p.window_size;
    if (w < 2 || w > 32768 || (w & (w - 1)) != 0) return false;
    if (p.max_match < 2) return false;
    if (p.block_size == 0 || p.block_size >= 65535u - w) return false;
    if (p.method == 2 && (w > 4096 || p.max_match > 263)) return false;
    if (p.method == 1 && p.max_match - 2u > 32767u) return false;
    return true;
}

namespace {

constexpr std::uint32_t kBufferSize = 65536;
constexpr std::uint32_t kBufferPad = 64;  // room for word loads past the end
constexpr std::uint32_t kRunEndSpan = 65536;
// Room past a short region's last position in the tables made by position.
constexpr std::uint32_t kSlotSlack = 64;
// Prefix lengths, after the run at a position, of the hash chains.
constexpr int kLevels = 7;
constexpr std::uint32_t kContinuation[kLevels] = {1, 2, 3, 4, 8, 16, 32};
static_assert(kContinuation[kLevels - 1] <= 32);

// Four bytes, the first in the low bits.
inline std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The first n bytes (n below 8) of a word as loaded from memory.
inline std::uint64_t first_bytes(std::uint64_t w, std::uint32_t n) {
    if constexpr (std::endian::native == std::endian::little)
        return w & ((std::uint64_t{1} << (8 * n)) - 1);
    else
        return w & ~(~std::uint64_t{0} >> (8 * n));
}

// Number of equal bytes before the first difference of two words as loaded
// from memory (the words differ).
inline std::uint32_t first_difference(std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::uint32_t>(std::countr_zero(x)) / 8;
    else
        return static_cast<std::uint32_t>(std::countl_zero(x)) / 8;
}

// Number of equal bytes at a and b, at most max.
inline std::uint32_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t max) {
    std::uint32_t n = 0;
    while (n + 8 <= max) {
        std::uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return n + static_cast<std::uint32_t>(std::countr_zero(x)) / 8;
            else
                return n + static_cast<std::uint32_t>(std::countl_zero(x)) / 8;
        }
        n += 8;
    }
    while (n < max && a[n] == b[n]) ++n;
    return n;
}

inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

// How many of the bytes just before p, at most max, each equal the byte d
// after it (counted from p - 1 down).
inline std::uint32_t repeats_before(const std::uint8_t* p, std::uint32_t d, std::uint32_t max) {
    std::uint32_t n = 0;
    while (n + 8 <= max) {
        const std::uint64_t x = load64(p - n - 8) ^ load64(p - n - 8 + d);
        if (x != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return n + static_cast<std::uint32_t>(std::countl_zero(x)) / 8;
            else
                return n + static_cast<std::uint32_t>(std::countr_zero(x)) / 8;
        }
        n += 8;
    }
    while (n < max && p[-static_cast<std::ptrdiff_t>(n) - 1] == p[static_cast<std::ptrdiff_t>(d) - static_cast<std::ptrdiff_t>(n) - 1]) ++n;
    return n;
}

// What a tree walk knows of the bytes at x repeating with short periods, and
// the rule that lets it take a node's match length from the node before it.
//
// Let c be a node whose match with x is exactly len bytes (len below the
// walk's limit) and n = c - d the next node on the walk, with d <= len, the
// d bytes before c equal to the d bytes at c, and the bytes at x repeating
// with period d through index len + d. Then n matches x for exactly len + d
// bytes, and on the same side as c: its first d bytes are c's (so x's); its
// bytes d .. len + d - 1 are c's bytes 0 .. len - 1, which are x's, which
// repeat; and its byte len + d is c's byte len, which differs from x's byte
// len, which equals x's byte len + d. Inside a stretch of period d the tree
// holds long chains of such nodes, each d back from the one before, whose
// byte comparisons would each run the length of the stretch.
// A stretch of the data in which every byte equals the one d before it.
struct Repetition {
    std::uint64_t from = 0, to = 0;  // every byte q in [from, to) equals byte q - d
    bool from_closed = false;        // byte from - 1 does not equal the one d before it
    bool to_closed = false;          // byte to does not
};

class PeriodicSteps {
public:
    static constexpr std::uint32_t kLongest = 32;  // longest period tried
    // The last stretch of every period met, ahead of a searched position
    // and behind the nodes: kept from walk to walk, so that the walks
    // through one stretch compare its bytes once.
    struct Memory {
        Repetition ahead[kLongest + 1];
        Repetition behind[kLongest + 1];
    };

    // b: the buffer, whose offset 0 is position bias; x the searched
    // position, matched at most lim bytes.
    PeriodicSteps(Memory& memory, const std::uint8_t* b, std::int64_t bias, std::uint64_t x, std::uint32_t lim)
        : memory_(memory), b_(b), bias_(bias), x_(x), lim_(lim) {}

    // The match length at the node d before the one at offset c by the
    // rule, or 0 when it does not apply.
    std::uint32_t step_length(std::uint32_t c, std::uint32_t len, std::uint32_t d) {
        if (d > kLongest || d > len || len + d + 1 > lim_) return 0;
        if (x_repeats_to(d) < len + d + 1) return 0;
        if (std::memcmp(b_ + c - d, b_ + c, d) != 0) return 0;
        return len + d;
    }

    // How many steps of d from a node matching x for len bytes the rule
    // still allows as far as x goes: x repeats through index len + steps * d.
    std::uint32_t steps_within(std::uint32_t d, std::uint32_t len) {
        const std::uint32_t e = x_repeats_to(d);
        return e > len + 1 ? (e - 1 - len) / d : 0;
    }

    // How many steps of d, at most max_steps, from the node at offset c the
    // bytes before it allow: each node's d bytes equal those d after.
    std::uint32_t steps_behind(std::uint32_t c, std::uint32_t d, std::uint32_t max_steps) {
        const std::uint64_t end = static_cast<std::uint64_t>(bias_ + c) + d;
        return static_cast<std::uint32_t>((end - repeat_begin(memory_.behind[d], d, end, end - max_steps * d)) / d);
    }

private:
    // x's bytes from d on equal the byte d before them up to this index.
    std::uint32_t x_repeats_to(std::uint32_t d) {
        if (lim_ <= d) return d;
        return static_cast<std::uint32_t>(repeat_end(memory_.ahead[d], d, x_ + d, x_ + lim_) - x_);
    }

    std::uint32_t off(std::uint64_t q) const { return static_cast<std::uint32_t>(static_cast<std::int64_t>(q) - bias_); }

    // The end E, at most limit, of the bytes from q0 on that each equal the
    // one d before; below limit only at a byte that does not.
    std::uint64_t repeat_end(Repetition& r, std::uint32_t d, std::uint64_t q0, std::uint64_t limit) {
        std::uint64_t start = q0;
        if (r.from <= q0 && q0 <= r.to) {
            if (r.to_closed || r.to >= limit) return std::min(r.to, limit);
            start = r.to;
        } else {
            r.from = q0;
            r.from_closed = false;
        }
        const std::uint8_t* const p = b_ + off(start);
        r.to = start + common_length(p, p - d, static_cast<std::uint32_t>(limit - start));
        r.to_closed = r.to < limit;
        return r.to;
    }

    // The start B, at least floor, of the bytes before q1 that each equal
    // the one d before; above floor only after a byte that does not.
    std::uint64_t repeat_begin(Repetition& r, std::uint32_t d, std::uint64_t q1, std::uint64_t floor) {
        std::uint64_t end = q1;
        if (r.from <= q1 && q1 <= r.to) {
            if (r.from_closed || r.from <= floor) return std::max(r.from, floor);
            end = r.from;
        } else {
            r.to = q1;
            r.to_closed = false;
        }
        r.from = end - repeats_before(b_ + off(end) - d, d, static_cast<std::uint32_t>(end - floor));
        r.from_closed = r.from > floor;
        return r.from;
    }

    Memory& memory_;
    const std::uint8_t* b_;
    std::int64_t bias_;
    std::uint64_t x_;
    std::uint32_t lim_;
};

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
}

}  // namespace

// Positions are counted from the region's first byte; tables that hold
// positions keep position + 1, so that 0 means none.
struct MatchFinder::Impl {
    Stream& source;
    Stream& items;
    std::uint64_t region_start;
    std::uint32_t total_length;
    std::uint32_t window;  // W
    std::uint32_t wmask;
    std::uint32_t max_match;
    std::uint32_t block_size;
    Progress* progress;
    bool short_far_cut_is_literal;  // method 2 cannot send a 2-byte match beyond 256

    Block<std::uint8_t> buf;
    std::uint32_t cur = 0;        // offset of the current position in buf
    std::uint64_t cur_pos = 0;    // region position of the current position
    std::uint32_t data_end = 0;   // offsets
    std::uint32_t chunk_end = 0;
    std::uint32_t slot = 0;
    std::uint32_t lookahead = 0;
    std::uint32_t remaining = 0;  // region bytes still to be read
    std::uint32_t since_figure = 0;
    std::uint32_t consumed = 0;

    // By slot: what the pair chains and run entries hold for each position.
    std::uint32_t slots;             // slots made: the window, or fewer for a short region
    Block<std::uint16_t> srun;       // run entry
    Block<std::uint8_t> in_chain;    // entered into its pair chain (full path)
    Block<std::uint16_t> skey;       // the pair key it was entered under
    Block<std::uint32_t> last_full;  // newest chained position at or before it, same run
    Block<std::uint32_t> bigger;     // for chained run starts: older one of the same byte with a longer run
    std::uint32_t member_head[256] = {};  // newest chained position whose two bytes are equal, by byte

    // True run ends, by position modulo 65536, for positions below run_known.
    Block<std::uint32_t> run_end;
    std::uint64_t run_known = 0;
    bool run_open = false;       // the run starting at run_known reaches data end
    std::uint8_t run_byte = 0;
    std::uint64_t run_scanned = 0;

    // Hash chains by (byte, run length, first k bytes after the run).
    std::uint32_t hash_bits[kLevels];
    std::uint32_t hash_shift[kLevels];  // 64 - hash_bits
    Block<std::uint32_t> lhead[kLevels];
    Block<std::uint16_t> lprev[kLevels];  // by slot: how far back the next older entry lies, 0 for none
    std::uint64_t inserted[kLevels] = {};

    // The best match one position ahead, as the last look ahead found it
    // (over every position but the current one), for the next decision.
    Match ahead_best;
    std::uint64_t ahead_pos = 0;
    bool ahead_valid = false;

    // Positions whose next byte differs from their own (plain positions)
    // stand in the pair chains for themselves, with a run entry of 1: their
    // longest match is the plain longest match. A binary tree per hash of
    // the first three bytes, newest at the root and ordered by the bytes
    // that follow, finds it, and the nearest among the longest, on the way
    // in. The hash chains then hold only positions inside runs.
    bool use_tree = false;
    std::uint32_t tree_bits = 0;
    std::uint64_t tree_mask = 0;     // two window sizes of link pairs
    Block<std::uint32_t> tree_head;  // by hash of four bytes: newest plain position + 1
    Block<std::uint32_t> trio_head;  // by hash of three bytes: newest plain position + 1
    Block<std::uint16_t> trio_prev;  // by slot: how far back the next older one of the same hash lies
    Block<std::uint16_t> tree_son;   // per position: how far back its smaller and greater subtrees' roots lie, 0 for none
    Block<std::uint16_t> pair_last;  // by the two bytes: low 16 bits of the newest plain position
    std::uint64_t tree_next = 0;     // every plain position below it has gone in
    // By tree (a few trees at a time): a chain of nodes one step apart that
    // a walk has read, so that the next walk through it need not read it
    // again. Every link written to a node of the chain cuts it there.
    struct ChainMemo {
        std::uint32_t tree = 0;  // tree hash + 1; 0 for none
        std::uint32_t side = 0;
        std::uint32_t step = 0;
        std::uint32_t count = 0;  // links known to be step, from top down
        std::uint64_t top = 0;    // position of the chain's newest node
    };
    static constexpr std::uint32_t kChainMemos = 256;
    ChainMemo chain_memo[kChainMemos];
    PeriodicSteps::Memory periodic_memory;
    // What the tree gave for the last two positions it took, for a decision
    // that is made again at the start of the next chunk.
    struct TreeMemo {
        std::uint64_t pos = 0;
        Match m;
        bool valid = false;
    } tree_memo[2];
    // Long comparisons, by distance: the bytes from..to match the ones the
    // distance back; exact when the byte at to does not.
    struct Repeat {
        std::uint64_t distance = 0;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        bool exact = false;
    } repeats[64];

    explicit Impl(const ScanSetup& s)
        : source(*s.source),
          items(*s.items),
          region_start(s.region_start),
          total_length(s.total_length),
          window(s.params.window_size),
          wmask(s.params.window_size - 1u),
          max_match(s.params.max_match),
          block_size(s.params.block_size),
          progress(s.params.progress),
          short_far_cut_is_literal(s.params.method == 2) {
        // Positions run from 0 to the region's length: a region shorter
        // than the window (or than the run ends' span) never reaches the
        // upper slots, which are then not made at all.
        slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(window, std::uint64_t{total_length} + kSlotSlack));
        const auto run_slots = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(kRunEndSpan, std::uint64_t{total_length} + kSlotSlack));
        buf = checked_alloc<std::uint8_t>(kBufferSize + kBufferPad);
        srun = checked_alloc<std::uint16_t>(slots);
        in_chain = checked_alloc<std::uint8_t>(slots);
        skey = checked_alloc<std::uint16_t>(slots);
        last_full = checked_alloc<std::uint32_t>(slots);
        bigger = checked_alloc<std::uint32_t>(slots);
        run_end = checked_alloc<std::uint32_t>(run_slots);
        std::uint32_t span = std::min(window, std::max<std::uint32_t>(total_length, 256));
        const std::uint32_t wanted_bits = static_cast<std::uint32_t>(std::bit_width(span - 1)) + 1;
        for (int k = 0; k < kLevels; ++k) {
            // The short prefixes have the long chains: they get the big tables.
            hash_bits[k] = std::clamp<std::uint32_t>(wanted_bits, 9, k < 3 ? 16 : 13);
            hash_shift[k] = 64 - hash_bits[k];
            lhead[k] = checked_alloc<std::uint32_t>(std::size_t{1} << hash_bits[k]);
            lprev[k] = checked_alloc<std::uint16_t>(slots);
        }
        // The tree's answers carry over to the next chunk only while no
        // comparison is cut short by data end before the longest match.
        use_tree = 65535u - window - block_size >= max_match;
        if (use_tree) {
            tree_bits = std::clamp<std::uint32_t>(wanted_bits, 9, 16);
            tree_mask = 2 * std::uint64_t{window} - 1;
            tree_head = checked_alloc<std::uint32_t>(std::size_t{1} << tree_bits);
            trio_head = checked_alloc<std::uint32_t>(std::size_t{1} << tree_bits);
            trio_prev = checked_alloc<std::uint16_t>(slots);
            // Link pairs by position modulo two windows.
            tree_son = checked_alloc<std::uint16_t>(
                2 * std::min<std::uint64_t>(2 * std::uint64_t{window}, std::uint64_t{total_length} + kSlotSlack));
            pair_last = checked_alloc<std::uint16_t>(65536);
        }
        remaining = total_length;
        // Every table comes zeroed from the allocation: a block's finder
        // starts empty without clearing anything, and the pages a small
        // block never reaches are never touched.
        reset_state();
    }

    // Empties the tables for a fresh start over the same finder.
    void init_tables() {
        std::fill_n(srun.get(), slots, 0);
        std::fill_n(in_chain.get(), slots, 0);
        std::fill_n(last_full.get(), slots, 0);
        std::fill_n(bigger.get(), slots, 0);
        for (int k = 0; k < kLevels; ++k) std::fill_n(lhead[k].get(), std::size_t{1} << hash_bits[k], 0);
        if (use_tree) {
            std::fill_n(tree_head.get(), std::size_t{1} << tree_bits, 0);
            std::fill_n(trio_head.get(), std::size_t{1} << tree_bits, 0);
            std::fill_n(pair_last.get(), 65536, 0);
        }
        reset_state();
    }

    // The finder's state apart from its tables.
    void reset_state() {
        std::fill_n(member_head, 256, 0);
        for (std::uint64_t& n : inserted) n = 0;
        run_known = 0;
        run_open = false;
        ahead_valid = false;
        tree_next = 0;
        for (TreeMemo& m : tree_memo) m = TreeMemo{};
        for (ChainMemo& m : chain_memo) m = ChainMemo{};
        periodic_memory = PeriodicSteps::Memory{};
        for (Repeat& r : repeats) r = Repeat{};
        slot = 0;
    }

    // ---- positions and bytes ----
    std::int64_t base() const { return static_cast<std::int64_t>(cur_pos) - cur; }
    std::uint32_t off(std::uint64_t p) const { return static_cast<std::uint32_t>(static_cast<std::int64_t>(p) - base()); }
    std::uint8_t byte_at(std::uint64_t p) const { return buf[off(p)]; }
    std::uint64_t data_end_pos() const { return static_cast<std::uint64_t>(base() + data_end); }
    std::uint64_t window_low(std::uint64_t pos) const { return pos >= window ? pos - window : 0; }

    // Finds the ends of runs up to data end.
    void scan_runs() {
        const std::int64_t bias = base();
        const std::uint8_t* const b = buf.get();
        const std::uint32_t dend = data_end;  // an offset
        const std::uint64_t dend_pos = data_end_pos();
        const std::uint64_t low = window_low(cur_pos);
        std::uint32_t* const ends = run_end.get();
        // An open run may have begun before the buffer: positions compare,
        // offsets only from the scanned end on.
        std::uint64_t known = run_known;
        auto at = [&](std::uint64_t p) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(p) - bias); };
        while (known < dend_pos) {
            if (!run_open) {
                run_byte = b[at(known)];
                run_scanned = known + 1;
                run_open = true;
            }
            std::uint32_t q = at(run_scanned);
            const std::uint64_t fill = std::uint64_t{0x0101010101010101u} * run_byte;
            while (q + 8 <= dend) {
                const std::uint64_t d = load64(b + q) ^ fill;
                if (d != 0) {
                    q += first_difference(d);
                    break;
                }
                q += 8;
            }
            while (q < dend && b[q] == run_byte) ++q;
            const std::uint64_t q_pos = static_cast<std::uint64_t>(bias + q);
            if (q >= dend) {
                run_scanned = q_pos;
                break;
            }
            for (std::uint64_t p = std::max(known, low); p < q_pos; ++p)
                ends[p & (kRunEndSpan - 1)] = static_cast<std::uint32_t>(q_pos);
            known = q_pos;
            run_open = false;
        }
        run_known = known;
    }

    // Run length at p counted up to data end.
    std::uint32_t run_to_end(std::uint64_t p) const {
        if (p < run_known) return static_cast<std::uint32_t>(run_end[p & (kRunEndSpan - 1)] - p);
        return static_cast<std::uint32_t>(data_end_pos() - p);
    }

    std::uint16_t pair_key(std::uint32_t o) const {
        return static_cast<std::uint16_t>((buf[o] | (buf[o + 1] << 8)) & 0x7FFF);
    }

    // ---- hash chains ----
    // The words after a run and what stands for the byte and the run.
    struct HashInput {
        std::uint64_t base;
        std::uint64_t w[4];
    };
    HashInput hash_input(std::uint8_t c, std::uint32_t run, std::uint32_t cont_off) const {
        HashInput in;
        in.base = (std::uint64_t{c} | (std::uint64_t{run} << 8)) * 0xC2B2AE3D27D4EB4Full;
        const std::uint8_t* p = buf.get() + cont_off;
        for (int i = 0; i < 4; ++i) in.w[i] = load64(p + 8 * i);
        return in;
    }
    std::uint32_t level_hash(int k, const HashInput& in) const {
        const std::uint32_t n = kContinuation[k];
        std::uint64_t x = in.base;
        std::uint32_t i = 0;
        for (; i + 8 <= n; i += 8) x = mix(x, in.w[i / 8]);
        if (i < n) x ^= first_bytes(in.w[i / 8], n - i);
        return finish_hash(k, x);
    }
    std::uint32_t finish_hash(int k, std::uint64_t x) const {
        return static_cast<std::uint32_t>((x * 0x9E3779B97F4A7C15ull) >> hash_shift[k]);
    }
    // The hashes of levels lo to hi - 1 at once, as level_hash gives them.
    void level_hashes(const HashInput& in, int lo, int hi, std::uint32_t* out) const {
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

    // The next older position (plus one) on a level's chain, 0 at the end.
    std::uint32_t chain_next(int k, std::uint32_t v) const {
        const std::uint16_t d = lprev[k][(v - 1) & wmask];
        return d != 0 ? v - d : 0;
    }

    // Enters every position before the current one whose run and following
    // bytes are known into the hash chains, all levels of a position at once
    // and a batch of positions at a time, so that the table lines are fetched
    // together. A level whose prefix reaches past data end waits: so does
    // every later position on it, whose run ends no sooner.
    void update_chains() {
        const std::uint64_t dend = data_end_pos();
        const std::uint64_t low = window_low(cur_pos);
        const std::uint64_t limit = std::min(cur_pos, run_known);
        // Levels of longer prefixes never stand ahead of shorter ones.
        std::uint64_t start[kLevels];
        for (int k = 0; k < kLevels; ++k) start[k] = std::max(inserted[k], low);
        if (start[0] >= limit) {
            prefetch_current(dend);
            return;
        }
        // Run ends grow with the position: the last one tells for them all.
        if (start[0] == start[kLevels - 1] &&
            run_end[(limit - 1) & (kRunEndSpan - 1)] + kContinuation[kLevels - 1] <= dend) {
            // All levels stand at the same place, and no prefix reaches past
            // data end: every position goes on every level.
            enter_all_levels(start[0], limit);
            for (int k = 0; k < kLevels; ++k) inserted[k] = std::max(inserted[k], limit);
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
                const std::uint64_t e = run_end[p & (kRunEndSpan - 1)];
                while (hi > 0 && e + kContinuation[hi - 1] > dend) {
                    --hi;
                    inserted[hi] = std::max(inserted[hi], p);
                }
                if (hi == 0) break;
                int lo = 0;
                while (start[lo] > p) ++lo;
                if (!chain_worthy(static_cast<std::uint32_t>(e - p))) lo = hi;
                los[n] = static_cast<std::uint8_t>(lo);
                his[n] = static_cast<std::uint8_t>(hi);
                if (lo >= hi) continue;
                const HashInput in = hash_input(byte_at(p), static_cast<std::uint32_t>(e - p), off(e));
                if (lo == 0 && hi == kLevels) {
                    level_hashes(in, 0, kLevels, hs[n]);
                    for (int k = 0; k < kLevels; ++k) prefetch(lhead[k].get() + hs[n][k]);
                } else {
                    level_hashes(in, lo, hi, hs[n]);
                    for (int k = lo; k < hi; ++k) prefetch(lhead[k].get() + hs[n][k]);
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
        for (int k = 0; k < hi; ++k) inserted[k] = std::max(inserted[k], p);
        prefetch_current(dend);
    }

    // Whether a position of this run length can ever be found on the
    // chains: a search there looks for the same run length below the
    // longest match, and plain positions are the tree's.
    bool chain_worthy(std::uint32_t run) const { return run < max_match && (run >= 2 || !use_tree); }

    // Positions from first to limit on every level, a batch at a time so that
    // the table lines are fetched together.
    void enter_all_levels(std::uint64_t first, std::uint64_t limit) {
        constexpr int kBatch = 8;
        std::uint32_t* heads[kLevels];
        std::uint16_t* links[kLevels];
        for (int k = 0; k < kLevels; ++k) {
            heads[k] = lhead[k].get();
            links[k] = lprev[k].get();
        }
        std::uint32_t hs[kBatch][kLevels];
        std::uint64_t at[kBatch];
        int n = 0;
        auto flush = [&] {
            for (int i = 0; i < n; ++i) {
                const std::uint32_t v = static_cast<std::uint32_t>(at[i] + 1);
                const std::uint32_t sl = static_cast<std::uint32_t>(at[i] & wmask);
                for (int k = 0; k < kLevels; ++k) {
                    std::uint32_t& head = heads[k][hs[i][k]];
                    // A link farther than the window back is never followed
                    // to its end: anything beyond the window serves.
                    links[k][sl] = static_cast<std::uint16_t>(std::min(v - head, window + 1));
                    head = v;
                }
            }
            n = 0;
        };
        for (std::uint64_t q = first; q < limit; ++q) {
            const std::uint64_t e = run_end[q & (kRunEndSpan - 1)];
            const std::uint32_t run = static_cast<std::uint32_t>(e - q);
            if (!chain_worthy(run)) continue;
            level_hashes(hash_input(byte_at(q), run, off(e)), 0, kLevels, hs[n]);
            for (int k = 0; k < kLevels; ++k) prefetch(heads[k] + hs[n][k]);
            at[n] = q;
            if (++n == kBatch) flush();
        }
        flush();
    }

    // The current position goes in next: fetch its lines meanwhile.
    void prefetch_current(std::uint64_t dend) {
        if (cur_pos < run_known) {
            const std::uint64_t e = run_end[cur_pos & (kRunEndSpan - 1)];
            if (!chain_worthy(static_cast<std::uint32_t>(e - cur_pos))) return;
            int top = 0;
            while (top < kLevels && e + kContinuation[top] <= dend) ++top;
            if (top > 0) {
                std::uint32_t hs[kLevels];
                level_hashes(hash_input(buf[cur], static_cast<std::uint32_t>(e - cur_pos), off(e)), 0, top, hs);
                for (int k = 0; k < top; ++k) prefetch(lhead[k].get() + hs[k]);
            }
        }
    }

    // Puts position q at the head of its chain on level k.
    void enter(int k, std::uint64_t q, std::uint32_t h) {
        const std::uint32_t v = static_cast<std::uint32_t>(q + 1);
        std::uint32_t& head = lhead[k][h];
        // A link farther than the window back is never followed to its end:
        // anything beyond the window serves (from an empty head, 0 itself).
        lprev[k][q & wmask] = static_cast<std::uint16_t>(std::min(v - head, window + 1));
        head = v;
    }

    // ---- the tree of plain positions ----
    bool plain_at(std::uint32_t o) const { return buf[o] != buf[o + 1]; }

    std::uint32_t tree_hash(const std::uint8_t* p) const {
        return (load32(p) * 2654435761u) >> (32 - tree_bits);
    }
    std::uint32_t trio_hash(const std::uint8_t* p) const {
        return ((load32(p) & 0xFFFFFF) * 2246822519u) >> (32 - tree_bits);
    }

    // Equal bytes at a and at b (b the later, distance back), from start on,
    // at most lim. A long comparison is remembered by its distance, so that
    // the positions after it, met at the same distance, do not compare the
    // same bytes again.
    std::uint32_t tree_lcp(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t at, std::uint32_t distance,
                           std::uint32_t start, std::uint32_t lim) {
        constexpr std::uint32_t kLong = 32;
        std::uint32_t n = start + common_length(a + start, b + start, std::min(lim, start + kLong) - start);
        if (n < start + kLong || n >= lim) return n;
        Repeat& r = repeats[(distance * 2654435761u) >> 26];
        if (r.distance == distance && r.from <= at && at <= r.to) {
            const std::uint64_t known = r.to - at;
            if (known >= lim) return lim;
            if (r.exact) return static_cast<std::uint32_t>(known);
            n = std::max(n, static_cast<std::uint32_t>(known));
        } else {
            r.distance = distance;
            r.from = at;
        }
        n += common_length(a + n, b + n, lim - n);
        r.to = at + n;
        r.exact = n < lim;
        return n;
    }

    // The same, when the 8 bytes from start on are known to match.
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    std::uint32_t tree_lcp_long(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t at,
                                std::uint32_t distance, std::uint32_t start, std::uint32_t lim) {
        if (start + 8 >= lim) return lim;
        return tree_lcp(a, b, at, distance, start + 8, lim);
    }

    // Puts plain position x into the tree and gives its longest match among
    // the plain positions of the window, the nearest among the longest; a
    // 2-byte match only within 256 bytes. The walk runs on buffer offsets;
    // the links hold how far back a subtree's root lies.
    Match tree_insert(std::uint64_t x) {
        const std::int64_t bias = base();  // position of offset 0
        const std::uint64_t slot_bias = static_cast<std::uint64_t>(bias);
        const std::uint8_t* const b = buf.get();
        const std::uint32_t xo = static_cast<std::uint32_t>(static_cast<std::int64_t>(x) - bias);
        const std::uint8_t* const bx = b + xo;
        const std::uint32_t lim = std::min(max_match, data_end - xo);
        const std::uint64_t low_pos = window_low(x);
        const std::uint32_t low = static_cast<std::uint32_t>(static_cast<std::int64_t>(low_pos) - bias);
        const std::uint32_t pair = bx[0] | (std::uint32_t{bx[1]} << 8);
        const std::uint16_t last_pair = pair_last[pair];
        pair_last[pair] = static_cast<std::uint16_t>(x);

        // The nearest plain position with the same three bytes.
        // Its link goes in last: the slot may still be searched (distance W).
        std::uint32_t& trio = trio_head[trio_hash(bx)];
        const std::uint32_t trio_newest = trio;
        trio = static_cast<std::uint32_t>(x + 1);

        std::uint32_t best_len = 3;  // the tree answers for 4 bytes or more
        std::uint32_t best_distance = 0;
        const std::uint32_t th = tree_hash(bx);
        ChainMemo& memo = chain_memo[th % kChainMemos];
        if (memo.tree != th + 1) memo = ChainMemo{th + 1, 0, 0, 0, 0};
        std::uint32_t& head = tree_head[th];
        const std::uint32_t root = head;
        head = static_cast<std::uint32_t>(x + 1);
        std::uint16_t* const son = tree_son.get();
        auto links_of = [&](std::uint32_t o) { return son + 2 * ((o + slot_bias) & tree_mask); };
        // By side (1: nodes smaller than x, 0: greater): where the next node
        // of that side hangs, the node it hangs from, and how many bytes
        // every node still to come on that side shares with x.
        std::uint16_t* link[2] = {links_of(xo) + 1, links_of(xo)};
        std::uint32_t owner[2] = {xo, xo};
        std::uint32_t shared[2] = {0, 0};
        // The link back to a subtree's root, seen from another owner:
        // nothing when the root lies before the window.
        auto relink = [&](std::uint16_t back, std::uint32_t from, std::uint32_t to_owner) -> std::uint16_t {
            if (back == 0 || back > from - low) return 0;
            return static_cast<std::uint16_t>(to_owner - (from - back));
        };
        // Sets the link of a side's owner, cutting the remembered chain
        // where the link changes.
        auto set_link = [&](unsigned side, std::uint16_t value) {
            if (memo.count != 0 && side == memo.side && value != memo.step) {
                const std::uint64_t at = owner[side] + slot_bias;
                if (at <= memo.top && (memo.top - at) % memo.step == 0 && (memo.top - at) / memo.step < memo.count)
                    memo.count = static_cast<std::uint32_t>((memo.top - at) / memo.step);
            }
            *link[side] = value;
        };
        if (root == 0 || root - 1 < low_pos) {
            *link[0] = 0;  // x's own: in no chain
            *link[1] = 0;
        } else {
            std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::int64_t>(root - 1) - bias);
            PeriodicSteps periods(periodic_memory, b, bias, x, lim);
            std::uint32_t known = 0;  // the match length at c when a step of a period gave it
            for (;;) {
                std::uint16_t* const links = links_of(c);
                const std::uint8_t* const bc = b + c;
                std::uint32_t len = known;
                if (len == 0) {
                    const std::uint32_t start = std::min(shared[0], shared[1]);
                    const std::uint64_t diff = load64(bc + start) ^ load64(bx + start);
                    len = std::min(
                        diff != 0 ? start + first_difference(diff) : tree_lcp_long(bc, bx, x, xo - c, start, lim),
                        lim);
                }
                if (len > best_len) {
                    best_len = len;
                    best_distance = xo - c;
                }
                if (len >= lim) {
                    // c matches x as far as any later search can see: x
                    // takes its place, and its subtrees.
                    set_link(1, relink(links[0], c, owner[1]));
                    set_link(0, relink(links[1], c, owner[0]));
                    break;
                }
                // The side by the first differing byte, chosen without a
                // jump: the way down is as good as random.
                const unsigned side = bc[len] < bx[len];
                set_link(side, static_cast<std::uint16_t>(owner[side] - c));
                owner[side] = c;
                shared[side] = len;
                link[side] = links + side;
                const std::uint16_t back = links[side];
                if (back == 0 || back > c - low) {
                    set_link(0, 0);
                    set_link(1, 0);
                    break;
                }
                known = periods.step_length(c, len, back);
                c -= back;
                if (known != 0) {
                    // The nodes after it that each lie the same step back
                    // follow by the same rule, as far as x repeats, the bytes
                    // before c repeat and the window reaches: only their
                    // links are read, which already point where the walk
                    // would set them.
                    const std::uint32_t d = back;
                    std::uint32_t steps = std::min((c - low) / d, periods.steps_within(d, known));
                    steps = periods.steps_behind(c, d, steps);
                    // Links the last walk through this chain read need not
                    // be read again.
                    const std::uint64_t pos = c + slot_bias;
                    std::uint32_t remembered = 0;
                    if (memo.count != 0 && memo.side == side && memo.step == d && pos <= memo.top &&
                        (memo.top - pos) % d == 0 && (memo.top - pos) / d < memo.count)
                        remembered = memo.count - static_cast<std::uint32_t>((memo.top - pos) / d);
                    std::uint32_t k = std::min(remembered, steps);
                    std::uint32_t at = c - k * d;
                    while (k < steps && links_of(at)[side] == d) {
                        at -= d;
                        ++k;
                    }
                    if (k > remembered) memo = ChainMemo{th + 1, side, d, k, pos};
                    if (k > 0) {
                        owner[side] = at + d;
                        shared[side] = known + (k - 1) * d;
                        link[side] = links_of(at + d) + side;
                        c = at;
                        known += k * d;
                    }
                }
            }
        }
        const Match m = best_len >= 4 ? Match{best_len, best_distance} : short_match(x, bx, lim, trio_newest, last_pair);
        // A link farther than the window back is never followed to its end.
        trio_prev[x & wmask] = static_cast<std::uint16_t>(std::min<std::uint64_t>(x + 1 - trio_newest, window + 1));
        return m;
    }

    // A match of 3 bytes, the nearest; else one of 2 within 256 bytes.
    Match short_match(std::uint64_t x, const std::uint8_t* bx, std::uint32_t lim, std::uint32_t trio_at,
                      std::uint16_t last_pair) const {
        const std::uint64_t low = window_low(x);
        if (lim >= 3) {
            const std::uint32_t want = load32(bx) & 0xFFFFFF;
            while (trio_at != 0 && trio_at - 1 >= low) {
                const std::uint32_t d = static_cast<std::uint32_t>(x + 1 - trio_at);
                if ((load32(bx - d) & 0xFFFFFF) == want) return Match{3, d};
                const std::uint16_t back = trio_prev[(trio_at - 1) & wmask];
                if (back == 0 || back >= trio_at) break;
                trio_at -= back;
            }
        }
        // The nearest plain position with the same two bytes.
        const std::uint32_t d = static_cast<std::uint32_t>((x - last_pair) & 0xFFFF);
        if (d >= 1 && d <= std::min<std::uint32_t>(256, window) && d <= x && bx[-static_cast<std::ptrdiff_t>(d)] == bx[0] &&
            bx[1 - static_cast<std::ptrdiff_t>(d)] == bx[1])
            return Match{2, d};
        return Match{};
    }

    // Fetches the table lines that position q will touch going in.
    void tree_prefetch(std::uint64_t q) const {
        const std::uint8_t* const p = buf.get() + off(q);
        prefetch(tree_head.get() + tree_hash(p));
        prefetch(trio_head.get() + trio_hash(p));
        prefetch(pair_last.get() + (p[0] | (std::uint32_t{p[1]} << 8)));
    }

    // Takes every plain position before pos into the tree, fetching the
    // lines of the positions a little ahead meanwhile.
    void tree_catch_up(std::uint64_t pos) {
        constexpr std::uint64_t kAhead = 4;
        const std::uint64_t first = std::max(tree_next, window_low(pos));
        for (std::uint64_t q = first; q < pos; ++q) {
            if (q + kAhead <= pos) tree_prefetch(q + kAhead);
            if (plain_at(off(q))) tree_insert(q);
        }
        tree_next = std::max(tree_next, pos);
    }

    // The search at plain position pos, which the tree takes in now with
    // every plain position before it; or its answer of the last chunk.
    Match tree_search(std::uint64_t pos) {
        TreeMemo& memo = tree_memo[pos & 1];
        if (pos < tree_next) return memo.valid && memo.pos == pos ? memo.m : Match{};
        tree_catch_up(pos);
        const Match m = tree_insert(pos);
        tree_next = pos + 1;
        memo = TreeMemo{pos, m, true};
        return m;
    }

    // ---- the window ----
    void add_run_start(std::uint8_t c, std::uint64_t p, std::uint32_t run) {
        const std::uint64_t low = p + 1 >= window ? p + 1 - window : 0;
        std::uint32_t t = member_head[c];
        while (t != 0) {
            std::uint64_t tp = t - 1;
            if (tp < low) {
                t = 0;
                break;
            }
            if (srun[tp & wmask] > run) break;
            t = bigger[tp & wmask];
        }
        bigger[p & wmask] = t;
        member_head[c] = static_cast<std::uint32_t>(p + 1);
    }

    void advance(std::uint32_t count) {
        // Locals: the stores below go through byte pointers, which the
        // compiler must assume to reach any member.
        std::uint32_t s = slot;
        std::uint32_t o = cur;
        std::uint64_t p = cur_pos;
        const std::uint32_t mask = wmask;
        const std::uint8_t* const b = buf.get();
        std::uint16_t* const run_entry = srun.get();
        std::uint8_t* const chained = in_chain.get();
        std::uint16_t* const key = skey.get();
        std::uint32_t* const last = last_full.get();
        std::uint32_t prev_run = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t run;
            if (i > 0 && prev_run >= 3) {
                // Inside a run: only the run entry stands for it.
                run = prev_run - 1;
                chained[s] = 0;
                last[s] = last[(s - 1) & mask];
            } else {
                run = run_to_end(p);
                chained[s] = 1;
                key[s] = static_cast<std::uint16_t>((b[o] | (b[o + 1] << 8)) & 0x7FFF);
                last[s] = static_cast<std::uint32_t>(p);
                if (b[o] == b[o + 1]) add_run_start(b[o], p, run);
            }
            run_entry[s] = static_cast<std::uint16_t>(run);
            prev_run = run;
            s = (s + 1) & mask;
            ++o;
            ++p;
        }
        slot = s;
        cur = o;
        cur_pos = p;
    }

    // ---- the search ----

    // Positions whose first bytes equal those at pos through the run and
    // beyond it: the longest, and the nearest among the longest, as the
    // pair chain would give it. Only lengths above the run and of at least
    // need count; distance 0 when there is none.
    Match search_beyond_run(std::uint64_t pos, std::uint8_t c, std::uint32_t run, std::uint32_t avail,
                            std::uint32_t need, std::uint64_t low) const {
        const std::uint32_t pos_off = off(pos);
        const std::uint32_t cont_off = pos_off + run;
        const std::uint32_t max_cont = avail - run;
        const std::uint32_t best_bound = std::min(avail, max_match);
        const std::uint32_t min_length = std::max(run + 1, need);
        if (min_length > best_bound) return Match{min_length - 1, 0};
        // Every position that can count shares at least min_lc bytes after
        // the run: start on the longest prefix that all of them share.
        const std::uint32_t min_lc = min_length - run;
        Match best{min_length - 1, 0};
        const HashInput in = hash_input(c, run, cont_off);
        int top = 0;  // highest level usable for this position
        while (top + 1 < kLevels && kContinuation[top + 1] <= max_cont) ++top;
        int level = 0;
        while (level < top && kContinuation[level + 1] <= min_lc) ++level;
        std::uint32_t v = lhead[level][level_hash(level, in)];
        if (run == 1) {
            // Every position whose byte after the first matches has a run of
            // one too, and stands in its pair chain for itself.
            const std::uint8_t* const x = buf.get() + pos_off;
            while (v != 0) {
                const std::uint64_t s = v - 1;
                if (s < low) break;
                std::uint32_t next = chain_next(level, v);
                const std::uint8_t* const y = buf.get() + off(s);
                if (*y == c) {
                    const std::uint32_t lc = common_length(y + 1, x + 1, max_cont);
                    const std::uint32_t len = std::min(1 + lc, max_match);
                    if (len > best.length) {
                        best = Match{len, static_cast<std::uint32_t>(pos - s)};
                        if (len >= best_bound) break;
                        int up = level;
                        while (up < top && kContinuation[up + 1] <= lc + 1) ++up;
                        if (up > level) {
                            level = up;
                            next = kContinuation[up] <= lc ? chain_next(up, v) : lhead[up][level_hash(up, in)];
                        }
                    }
                }
                v = next;
            }
            return best;
        }
        while (v != 0) {
            const std::uint64_t s = v - 1;
            if (s < low) break;
            std::uint32_t next = chain_next(level, v);
            if (byte_at(s) == c) {
                const std::uint64_t e = run_end[s & (kRunEndSpan - 1)];
                if (e - s == run) {
                    std::uint32_t lc = common_length(buf.get() + off(e), buf.get() + cont_off, max_cont);
                    std::uint32_t len = std::min(run + lc, max_match);
                    if (len > best.length && chained_run_ends_at(s, run, low)) {
                        best = Match{len, static_cast<std::uint32_t>(pos - s)};
                        if (len >= best_bound) break;
                        // Only positions that share more bytes can do better.
                        int up = level;
                        while (up < top && kContinuation[up + 1] <= lc + 1) ++up;
                        if (up > level) {
                            level = up;
                            next = kContinuation[up] <= lc ? chain_next(up, v) : lhead[up][level_hash(up, in)];
                        }
                    }
                }
            }
            v = next;
        }
        return best;
    }

    // Whether a chained position of the run through s has its run entry end
    // exactly where the run at s ends, and lies in the window.
    bool chained_run_ends_at(std::uint64_t s, std::uint32_t run, std::uint64_t low) const {
        std::uint64_t q = last_full[s & wmask];
        return q >= low && q + srun[q & wmask] == s + run;
    }

    // Chained positions whose two bytes are c, by their run entries alone:
    // the best of them when none matches past the run at pos.
    Match search_run_starts(std::uint64_t pos, std::uint8_t c, std::uint32_t run, std::uint64_t low) const {
        std::uint32_t v = member_head[c];
        if (v == 0 || v - 1 < low) return Match{};
        std::uint64_t q = v - 1;
        std::uint32_t r = srun[q & wmask];
        const std::uint32_t cap = std::min(run, max_match);
        if (r > pos - q) return Match{cap, 1};  // pos lies inside its run
        auto distance = [&](std::uint64_t at, std::uint32_t at_run) {
            std::uint64_t d = pos - at;
            if (at_run >= run) d -= at_run - run;
            return static_cast<std::uint32_t>(d);
        };
        Match best{std::min(r, cap), distance(q, r)};
        while (r < cap) {
            v = bigger[q & wmask];
            if (v == 0 || v - 1 < low) break;
            q = v - 1;
            r = srun[q & wmask];
            best = Match{std::min(r, cap), distance(q, r)};
        }
        return best;
    }

    // The search at pos before the rule on far 2-byte matches. Exact when
    // the best length is need or more; otherwise only known to be shorter.
    Match raw_search(std::uint64_t pos, std::uint32_t need) const {
        const std::uint32_t o = off(pos);
        const std::uint8_t c = buf[o];
        const std::uint32_t run = run_to_end(pos);
        const std::uint32_t avail = data_end - o;
        const std::uint64_t low = window_low(pos);
        if (run < max_match && run < avail) {
            Match m = search_beyond_run(pos, c, run, avail, need, low);
            if (m.distance != 0) return m;
            if (run == 1) return Match{};
        }
        if (std::min(run, max_match) < need) return Match{};
        return search_run_starts(pos, c, run, low);
    }

    static Match far_pair_rule(Match m) {
        if (m.length == 2 && m.distance > 256) return Match{};
        return m;
    }

    // The search at the current position. When the look one position ahead
    // found a longer match, the decision there has already done most of it:
    // its best over the older positions, against the position just entered.
    Match longest_match() {
        if (ahead_valid && ahead_pos == cur_pos) {
            ahead_valid = false;
            Match m = ahead_best;
            if (buf[cur - 1] == buf[cur] && buf[cur] == buf[cur + 1]) {
                // The position just entered lies in the current position's
                // run, one back: the newest candidate of all.
                const std::uint32_t len = std::min(run_to_end(cur_pos), max_match);
                if (len >= m.length) m = Match{len, 1};
            }
            return far_pair_rule(m);
        }
        ahead_valid = false;
        if (use_tree && plain_at(cur)) return tree_search(cur_pos);
        update_chains();
        return far_pair_rule(raw_search(cur_pos, 2));
    }

    // The look one position ahead runs without entering the current position:
    // the current slot still holds the position one window back, which the
    // slot arithmetic reads as distance 1.
    std::uint32_t stale_slot_length() const {
        if (cur_pos < window) return 0;
        const std::uint32_t s = slot;
        if (!in_chain[s] || skey[s] != pair_key(cur + 1)) return 0;
        if (buf[cur] != buf[cur + 1] || buf[cur + 1] != buf[cur + 2]) return 0;
        if (srun[s] <= 1) return 1;
        return std::min(run_to_end(cur_pos + 1), max_match);
    }

    Match choose_match() {
        Match first = longest_match();
        if (first.length < 2 || chunk_end - cur < 3) return first;
        // Only a strictly longer match one ahead changes the decision.
        const std::uint32_t need = first.length + 1;
        if (use_tree && plain_at(cur + 1)) return tree_search(cur_pos + 1).length >= need ? Match{1, 0} : first;
        if (stale_slot_length() >= need) return Match{1, 0};
        update_chains();
        Match ahead = raw_search(cur_pos + 1, need);
        if (ahead.length >= need) {
            ahead_best = ahead;
            ahead_pos = cur_pos + 1;
            ahead_valid = true;
            return Match{1, 0};
        }
        return first;
    }

    // ---- chunks ----
    void record(std::uint32_t v, CodeTable& table) { record_value(static_cast<std::uint16_t>(v), table, items); }

    void count_progress(std::uint32_t n) {
        since_figure += n;
        if (since_figure >= 1024) {
            consumed += since_figure;
            since_figure = 0;
            if (progress) progress->advance(consumed, total_length);
        }
    }

    std::uint32_t scan_chunk(std::uint32_t coded_length, CodeTable* tables) {
        std::uint32_t item_count = 0;
        std::uint32_t pending = 0;
        std::uint32_t budget = block_size;
        bool at_region_end = false;
        source.seek(static_cast<std::int64_t>(region_start + coded_length + lookahead), SeekFrom::start);
        items.seek(0, SeekFrom::start);
        while (remaining > 0 || lookahead > 0) {
            const std::uint32_t n = std::min(kBufferSize - 1 - window - lookahead, remaining);
            read_block(buf.get() + window + lookahead, n, source);
            remaining -= n;
            lookahead += n;
            cur = window;
            data_end = window + lookahead;
            chunk_end = budget < lookahead ? window + budget : data_end;
            scan_runs();

            while (chunk_end - cur >= 2 && cur < chunk_end && item_count < 65534) {
                Match m = choose_match();
                if (m.length >= 2 && cur + m.length > chunk_end) {
                    if (item_count > 0) {
                        chunk_end = cur;  // met again at the start of the next chunk
                        break;
                    }
                    m.length = chunk_end - cur;
                    if (short_far_cut_is_literal && m.length == 2 && m.distance > 256) m = Match{};
                }
                if (m.length >= 2) {
                    record(pending, tables[RUN_TABLE]);
                    record(m.length - 2, tables[LENGTH_TABLE]);
                    record(m.distance - 1, tables[DISTANCE_TABLE]);
                    advance(m.length);
                    ++item_count;
                    pending = 0;
                    count_progress(m.length);
                } else {
                    advance(1);
                    ++pending;
                    count_progress(1);
                }
            }

            ahead_valid = false;  // the next pass reads further: runs may grow
            // Positions before the current one go into the tree while the
            // window they search is still in the buffer.
            if (use_tree) tree_catch_up(cur_pos);
            const std::uint32_t used = cur - window;
            lookahead = data_end - cur;
            std::memmove(buf.get(), buf.get() + cur - window, window + lookahead);
            cur = window;
            // Complete when cut short of data end (budget used up, or a match
            // stopped it), at the region's end, or full of items.
            const bool done_reading = chunk_end == data_end && remaining == 0;
            if (chunk_end < data_end || done_reading || item_count >= 65534) {
                at_region_end = done_reading;
                break;
            }
            budget -= used;
        }
        if (at_region_end && item_count != 65534) {
            pending += lookahead;
            lookahead = 0;
        }
        record(pending, tables[RUN_TABLE]);
        ++item_count;
        items.seek(0, SeekFrom::start);
        return item_count;
    }
};

MatchFinder::MatchFinder(const ScanSetup& setup) : impl_(std::make_unique<Impl>(setup)) {}
MatchFinder::~MatchFinder() = default;

void MatchFinder::init_match_tables() { impl_->init_tables(); }
std::uint32_t MatchFinder::scan_chunk(std::uint32_t coded_length, CodeTable* tables) {
    return impl_->scan_chunk(coded_length, tables);
}
Match MatchFinder::choose_match() { return impl_->choose_match(); }
Match MatchFinder::longest_match() { return impl_->longest_match(); }
void MatchFinder::advance_window(std::uint32_t count) { impl_->advance(count); }

std::unique_ptr<ChunkScanner> make_match_finder(const ScanSetup& setup) {
    return std::make_unique<MatchFinder>(setup);
}

}  // namespace vel
