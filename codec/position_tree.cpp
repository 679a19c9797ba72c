// The position tree: how the finder answers for plain positions (a byte
// that differs from the next) without walking their pair chains.
//
// What it holds. For every plain position that has gone in: chains by a
// hash of three bytes and by one of four (newest first, links by slot),
// and, by the two bytes, the newest plain position of each pair, modulo
// 256; and, while the tree answers, a node in the binary tree of the hash
// of its first four bytes, with the links (how far back the roots of its
// smaller and greater subtrees lie) kept by position modulo two windows;
// the tree's newest node is its root, and every subtree holds only older
// nodes, ordered by the bytes that follow.
//
// Chains or tree. Matches of four bytes or more come from one of two
// places. A chain of four-byte hashes costs nothing to enter and a walk of
// all its candidates in the window to search; the tree costs a walk of its
// depth to enter and the same to search. Most positions are only entered
// (the parse jumps over them), so while the chains' walks
// cost less than the tree's walks would, the chains answer: on small
// files, random data, text and markup, where a search meets some hundreds
// of candidates at most. When one walk would cost more than kChainWork, or
// the walks since the chains took over cost more than kChainAverage a
// position, the tree answers from that position on: it takes in every
// plain position of the window first, and answers for a span of two
// windows, doubled each time the chains run out again within a span of
// taking over. The four-byte chains are not kept while the tree answers
// and take in the window again when they take over. Work per position
// stays bounded either way: the walks cost kChainAverage a position and one
// walk more, and a turn to the tree costs at most a window of insertions,
// which its span of two windows or more pays for. The tree's
// nodes from before a turn are taken only from the window of the turn's
// position on (tree_low_): older ones may have left the buffer. Such a
// tree is the tree of the positions from there on, which the walks below
// treat exactly as they do any tree: nodes below the window end a walk.
//
// Why. At a plain position every candidate of the pair chain with the same
// two bytes is plain too, with a run entry of 1, and the plain search's
// answer is the longest match among them (cut to the longest match), the
// nearest among the longest, with the rule on far 2-byte matches. The
// insertion walk of a position visits every node with no newer node between
// it and the position in the trees' order, which includes the nearest node
// of the longest match (any node between it and the position shares at
// least as many bytes and would be newer); so taking the first strictly
// longer length on the way down gives the nearest among the longest.
// Matches of three bytes come from the three-byte chains (the nearest
// wins), two-byte ones from the newest plain position of the pair.
//
// Invariants. Every plain position below chains_next (quad_next for the
// four-byte chains), back to the window's low end, is in its chains; every
// one below tree_next, back to the tree's low end, is in its tree, in order of age along every path from the root; a
// link that reaches below the window ends the walk, so nothing needs
// removing when positions leave it. A node whose match reaches the limit is
// replaced by the new position with its subtrees: no later search can tell
// the two apart within the limit. The answers of the last two positions are
// kept, for a decision that is made again at the start of the next chunk;
// they stay true only while no comparison is cut short by data end before
// the longest match, which is why the tree is used only when the look-ahead
// always holds a longest match past the chunk (match_finder.cpp).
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
// Periods above 32 and inputs whose structure is none of these still walk
// node by node: the work per position is bounded by the tree's depth there.
//
// Why the result equals the plain finder's. A chain walk that ends
// compares every plain position of the window with the same four-byte
// hash, newest first, taking only a strictly longer match (after a long
// one, among the positions whose bytes further on go with x's, which holds
// every longer one: see chain_match); the tree walk
// meets the nearest of the longest matches among the same positions. They
// are the only candidates the plain walk can take at a plain position; the
// far 2-byte rule is applied to the same length and distance.

#include "codec/position_tree.hpp"

#include <algorithm>
#include <cstring>

#include "codec/byte_access.hpp"

namespace vel::finder {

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
class PositionTree::PeriodicSteps {
public:
    static constexpr std::uint32_t kLongest = PeriodMemory::kLongest;

    // b: the buffer, whose offset 0 is position bias; x the searched
    // position, matched at most lim bytes.
    PeriodicSteps(PeriodMemory& memory, const std::uint8_t* b, std::int64_t bias, std::uint64_t x, std::uint32_t lim)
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

    PeriodMemory& memory_;
    const std::uint8_t* b_;
    std::int64_t bias_;
    std::uint64_t x_;
    std::uint32_t lim_;
};

PositionTree::PositionTree(TableSource& tables, const FinderWindow& w, std::uint32_t total_length) : w_(w) {
    tree_bits_ = std::clamp<std::uint32_t>(wanted_hash_bits(w, total_length), 9, 16);
    tree_mask_ = 2 * std::uint64_t{w.window} - 1;
    tree_head_ = tables.zeroed<std::uint16_t>(std::size_t{1} << tree_bits_);
    trio_head_ = tables.zeroed<std::uint16_t>(std::size_t{1} << tree_bits_);
    quad_head_ = tables.zeroed<std::uint16_t>(std::size_t{1} << tree_bits_);
    trio_prev_ = tables.zeroed<std::uint16_t>(w.slots);
    quad_prev_ = tables.zeroed<std::uint16_t>(w.slots);
    // Link pairs by position modulo two windows.
    tree_son_ = tables.zeroed<std::uint16_t>(
        2 * std::min<std::uint64_t>(2 * std::uint64_t{w.window}, std::uint64_t{total_length} + kSlotSlack));
    pair_last_ = tables.kept<PairLow>(65536);
}

void PositionTree::clear() {
    std::fill_n(tree_head_.get(), std::size_t{1} << tree_bits_, 0);
    std::fill_n(trio_head_.get(), std::size_t{1} << tree_bits_, 0);
    std::fill_n(quad_head_.get(), std::size_t{1} << tree_bits_, 0);
    head_base_ = tree_base_ = 0;
    // The pair entries stay: what they name is checked against the bytes.
    reset();
}

void PositionTree::reset() {
    chains_next_ = quad_next_ = tree_next_ = 0;
    tree_on_ = false;
    tree_low_ = tree_until_ = tree_span_ = chains_since_ = chain_work_ = 0;
    for (TreeMemo& m : tree_memo_) m = TreeMemo{};
    for (ChainMemo& m : chain_memo_) m = ChainMemo{};
    period_memory_ = PeriodMemory{};
    for (Repeat& r : repeats_) r = Repeat{};
}

[[gnu::always_inline]]
inline std::uint32_t PositionTree::tree_hash(const std::uint8_t* p) const {
    return (load32(p) * 2654435761u) >> (32 - tree_bits_);
}
[[gnu::always_inline]]
inline std::uint32_t PositionTree::trio_hash(const std::uint8_t* p) const {
    return ((load32(p) & 0xFFFFFF) * 2246822519u) >> (32 - tree_bits_);
}

// The heads hold 16 bits: position + 1 - head_base_, 0 for none. Why an
// entry never names a position it was not written for:
// - insert writes for x only once x + 1 - head_base_ fits in 16 bits (it
//   rebases first), so the entry lies in 1..65535 and names x exactly;
// - a rebase at x moves head_base_ up by a = x - W - head_base_ and takes a
//   from every entry, which keeps the position each remaining entry names;
//   it sets to none exactly the entries of a or less (all of them when a
//   exceeds 65535), which name a position p with p + 1 <= head_base_ + a =
//   x - W: below x's window and below that of every later position, so no
//   search could take them;
// - after it x + 1 - head_base_ is W + 1, so the next rebase is more than
//   65534 - W positions away: one sweep of the heads per 32000 positions or
//   more, and of the tree's (the same with tree_base_) only while the tree
//   takes positions in.
// What an entry names is still tested against the window as before, so a
// position that has left the window since a rebase is refused as with full
// positions. For the position x going in, the newest so far, none may be read
// as head_base_ + 0 (entering_newest): the last rebase, at some x0 <= x, left
// head_base_ = x0 - W <= x - W, so it names a position below x's window with
// a link back of more than W, which every reader refuses as it refuses none;
// before the first rebase head_base_ is 0, which is none. A position entered
// later than others (start_chains) reads its heads in full.
// Rare (once in tens of thousands of positions): kept out of insert.
std::uint64_t PositionTree::rebased(std::uint64_t base, std::uint16_t* e, std::size_t n, std::uint64_t x) const {
    const std::uint64_t a64 = x - base - w_.window;  // x + 1 - base exceeds 65535 > W
    const std::uint16_t a = static_cast<std::uint16_t>(std::min<std::uint64_t>(a64, 0xFFFF));
    // Entries of a or less become none: the form a saturating subtract takes.
    for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<std::uint16_t>(e[i] > a ? e[i] - a : 0);
    return base + a64;
}

[[gnu::noinline]]
void PositionTree::rebase_heads(std::uint64_t x) {
    const std::size_t n = std::size_t{1} << tree_bits_;
    rebased(head_base_, trio_head_.get(), n, x);
    head_base_ = rebased(head_base_, quad_head_.get(), n, x);
}

[[gnu::noinline]]
void PositionTree::rebase_tree(std::uint64_t x) {
    tree_base_ = rebased(tree_base_, tree_head_.get(), std::size_t{1} << tree_bits_, x);
}

// Equal bytes at a and at b (b the later, distance back), from start on,
// at most lim, when the 8 bytes from start on are known to match. Short
// ones are compared here, in the walk; a long one goes on out of line.
[[gnu::always_inline]]
inline std::uint32_t PositionTree::lcp_long(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t at,
                                            std::uint32_t distance, std::uint32_t start, std::uint32_t lim) {
    if (start + 8 >= lim) return lim;
    start += 8;
    if (start + kLongCompare > lim) return start + common_length(a + start, b + start, lim - start);
    // A word at a time, without a count to keep.
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
    for (std::uint32_t i = 0; i < kLongCompare; i += 8) {
        const std::uint64_t diff = load64(a + start + i) ^ load64(b + start + i);
        if (diff != 0) return start + i + first_difference(diff);
    }
    start += kLongCompare;
    if (start == lim) return lim;
    return lcp_remembered(a, b, at, distance, start, lim);
}

// The same past n bytes known to match (n below lim), after a comparison
// of kLongCompare bytes or more. A long comparison is remembered by its
// distance, so that the positions after it, met at the same distance, do
// not compare the same bytes again.
[[gnu::noinline]]
std::uint32_t PositionTree::lcp_remembered(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t at,
                                           std::uint32_t distance, std::uint32_t n, std::uint32_t lim) {
    Repeat& r = repeats_[(distance * 2654435761u) >> 26];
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

// The rule of PeriodicSteps at the step of d from the node d above c,
// which matched x for len bytes: the length at c (0: the rule does not
// apply), and how many nodes after c, each d further back, follow by the
// same rule; their links are read, and known from the last walk through the
// chain where it remembers them, never written.
[[gnu::noinline]]
PositionTree::PeriodRun PositionTree::follow_period(ChainMemo& memo, std::uint64_t x, std::uint32_t lim,
                                                    std::uint32_t c, std::uint32_t len, std::uint32_t d,
                                                    unsigned side) {
    const std::int64_t bias = w_.base();
    const std::uint64_t slot_bias = static_cast<std::uint64_t>(bias);
    const std::uint32_t low = static_cast<std::uint32_t>(static_cast<std::int64_t>(tree_low(x)) - bias);
    PeriodicSteps periods(period_memory_, w_.buf.get(), bias, x, lim);
    PeriodRun run;
    run.known = periods.step_length(c + d, len, d);
    if (run.known == 0) return run;
    // The nodes after it that each lie the same step back follow by the
    // same rule, as far as x repeats, the bytes before c repeat and the
    // window reaches: only their links are read, which already point
    // where the walk would set them.
    std::uint32_t steps = std::min((c - low) / d, periods.steps_within(d, run.known));
    steps = periods.steps_behind(c, d, steps);
    // Links the last walk through this chain read need not be read again.
    const std::uint64_t pos = c + slot_bias;
    std::uint32_t remembered = 0;
    if (memo.count != 0 && memo.side == side && memo.step == d && pos <= memo.top && (memo.top - pos) % d == 0 &&
        (memo.top - pos) / d < memo.count)
        remembered = memo.count - static_cast<std::uint32_t>((memo.top - pos) / d);
    std::uint32_t k = std::min(remembered, steps);
    std::uint32_t at = c - k * d;
    const std::uint16_t* const son = tree_son_.get();
    while (k < steps && son[2 * ((at + slot_bias) & tree_mask_) + side] == d) {
        at -= d;
        ++k;
    }
    if (k > remembered) memo = ChainMemo{memo.tree, side, d, k, pos};
    run.steps = k;
    return run;
}

// A match of 3 bytes, the nearest; else one of 2 within 256 bytes.
[[gnu::always_inline]]
inline Match PositionTree::short_match(std::uint64_t x, std::uint64_t low, const std::uint8_t* bx, std::uint32_t lim,
                                       std::uint32_t trio_at, std::uint8_t last_pair) const {
    const Match three = trio_match(x, low, bx, lim, trio_at);
    return three.length == 3 ? three : pair_match(x, bx, last_pair);
}

// The nearest match of 3 bytes or more in the window (length 3), or none
// (length below 2).
[[gnu::always_inline]]
inline Match PositionTree::trio_match(std::uint64_t x, std::uint64_t low, const std::uint8_t* bx, std::uint32_t lim,
                                      std::uint32_t trio_at) const {
    if (lim >= 3) {
        const std::uint32_t want = load32(bx) & 0xFFFFFF;
        while (trio_at != 0 && trio_at - 1 >= low) {
            const std::uint32_t d = static_cast<std::uint32_t>(x + 1 - trio_at);
            if ((load32(bx - d) & 0xFFFFFF) == want) return Match{3, d};
            const std::uint16_t back = trio_prev_[(trio_at - 1) & w_.wmask];
            if (back == 0 || back >= trio_at) break;
            trio_at -= back;
        }
    }
    return Match{};
}

// The nearest match of 2 bytes, if it lies within 256.
[[gnu::always_inline]]
inline Match PositionTree::pair_match(std::uint64_t x, const std::uint8_t* bx, std::uint8_t last_pair) const {
    // The nearest plain position with the same two bytes, if it lies
    // within 256: the pair entry gives the distance modulo 256, as 1..256.
    // Why that is exact, with entries left by earlier runs or by positions
    // long gone: say the bytes d back pass the check below. They are a
    // plain position (x's two bytes differ), of this run (d <= x) and in
    // the window, so they went in after every write of an earlier run and
    // after every older position's; the entry is then that position's or
    // a newer one's with the same two bytes, nearer still, and the newest
    // is what every insertion leaves. So a passing distance is the nearest;
    // and when the nearest lies within 256, its entry gives its distance,
    // which passes.
    const std::uint32_t d = ((static_cast<std::uint32_t>(x) - last_pair - 1) & 0xFF) + 1;
    if (d <= w_.window && d <= x && bx[-static_cast<std::ptrdiff_t>(d)] == bx[0] &&
        bx[1 - static_cast<std::ptrdiff_t>(d)] == bx[1])
        return Match{2, d};
    return Match{};
}

// Puts plain position x into the chains: its pair entry and the heads of
// its hashes, whose old values it gives; the pair entry only with Answer.
template <bool Answer, bool Quad>
[[gnu::always_inline]]
inline PositionTree::Entered PositionTree::enter_chains(std::uint64_t x, const std::uint8_t* bx) {
    if (x + 1 - head_base_ > 0xFFFF) rebase_heads(x);
    Entered e;
    const std::uint32_t pair = bx[0] | (std::uint32_t{bx[1]} << 8);
    if constexpr (Answer) e.last_pair = static_cast<std::uint8_t>(pair_last_[pair]);
    pair_last_[pair] = static_cast<PairLow>(x);
    const auto entry = static_cast<std::uint16_t>(x + 1 - head_base_);
    std::uint16_t& trio = trio_head_[trio_hash(bx)];
    e.trio_newest = entering_newest(trio);
    trio = entry;
    if constexpr (Quad) {
        std::uint16_t& quad = quad_head_[tree_hash(bx)];
        e.quad_newest = entering_newest(quad);
        quad = entry;
    }
    return e;
}

// The chains' links back from x. They go in after x's searches: x's slot
// is still that of the position a window back, which a search may take.
// A link farther than the window back is never followed to its end.
template <bool Quad>
[[gnu::always_inline]]
inline void PositionTree::link_chains(std::uint64_t x, const Entered& e) {
    const std::uint64_t far = std::uint64_t{w_.window} + 1;
    trio_prev_[x & w_.wmask] = static_cast<std::uint16_t>(std::min<std::uint64_t>(x + 1 - e.trio_newest, far));
    if constexpr (Quad)
        quad_prev_[x & w_.wmask] = static_cast<std::uint16_t>(std::min<std::uint64_t>(x + 1 - e.quad_newest, far));
}

// Walks x's chain of four-byte hashes from its newest position (+ 1,
// newest) back to the window's low end, on buffer offsets. A candidate with
// a longer match than the best so far equals x in the four bytes that end
// at the best length, which are looked at first. The walk is charged a unit
// a candidate and a unit a word compared.
[[gnu::always_inline]]
inline bool PositionTree::chain_match(std::uint64_t x, const std::uint8_t* bx, std::uint32_t lim, std::uint64_t low,
                                      std::uint32_t newest, Match& found, std::uint32_t& work) const {
    found = Match{0, 0};
    if (lim < 4 || newest == 0 || newest - 1 < low) return true;
    const std::int64_t bias = w_.base();  // position of offset 0
    const std::uint64_t slot_bias = static_cast<std::uint64_t>(bias);
    const std::uint8_t* const b = w_.buf.get();
    const auto xo = static_cast<std::uint32_t>(static_cast<std::int64_t>(x) - bias);
    const auto lo = static_cast<std::uint32_t>(static_cast<std::int64_t>(low) - bias);
    auto c = static_cast<std::uint32_t>(static_cast<std::int64_t>(newest - 1) - bias);
    std::uint32_t best_len = 3;
    std::uint32_t tail = load32(bx);  // x's bytes best_len - 3 .. best_len
    std::uint32_t shift = 0;          // the walk follows the chain of x + shift
    for (;;) {
        if (++work > kChainWork) return false;
        if (load32(b + c + best_len - 3) == tail) {
            const std::uint32_t len = common_length(b + c, bx, lim);
            work += len >> 3;
            if (len > best_len) {
                best_len = len;
                found = Match{len, xo - c};
                if (len >= lim) return true;  // none can be longer, and it is the nearest
                tail = load32(bx + best_len - 3);
                // A longer match equals x in the four bytes at any s up to
                // best_len - 3, so its position + s is in the chain of x + s
                // when x + s is plain, and has gone in when s is no more
                // than the best's distance (every nearer candidate was met).
                // After a long match the walk goes on along the chain of the
                // largest such s, which is often much shorter.
                std::uint32_t s = std::min(best_len - 3, xo - c);
                while (s > shift && bx[s] == bx[s + 1]) --s;
                if (s > shift && best_len >= kLaterChain) {
                    const std::uint32_t h = tree_hash(bx + s);
                    // x's own entry is the newest of its chain, and its link is not in yet.
                    const std::uint32_t top = h == tree_hash(bx) ? newest : head_position(quad_head_[h]);
                    if (top == 0 || top - 1 < low + s) return true;
                    const std::uint32_t best = c;
                    shift = s;
                    c = static_cast<std::uint32_t>(static_cast<std::int64_t>(top - 1) - bias) - shift;
                    // The candidates from the best on were met already.
                    while (c >= best) {
                        if (++work > kChainWork) return false;
                        const std::uint16_t back = quad_prev_[(c + shift + slot_bias) & w_.wmask];
                        if (back - 1u >= c - lo) return true;
                        c -= back;
                    }
                    continue;
                }
            }
        }
        const std::uint16_t back = quad_prev_[(c + shift + slot_bias) & w_.wmask];
        if (back - 1u >= c - lo) return true;  // none, or before the window
        c -= back;
    }
}

// Puts plain position x, already in the chains, into the tree and gives its
// longest match of 4 bytes or more among the plain positions from the
// tree's low end on, the nearest among the longest. The walk runs on
// buffer offsets; the links hold how far back a subtree's root lies.
// Without Answer only the tables change.
template <bool Answer, bool Chains>
[[gnu::always_inline]]
inline Match PositionTree::tree_insert(std::uint64_t x) {
    const std::int64_t bias = w_.base();  // position of offset 0
    const std::uint64_t slot_bias = static_cast<std::uint64_t>(bias);
    const std::uint8_t* const b = w_.buf.get();
    const std::uint32_t xo = static_cast<std::uint32_t>(static_cast<std::int64_t>(x) - bias);
    const std::uint8_t* const bx = b + xo;
    const std::uint32_t lim = std::min(w_.max_match, w_.data_end - xo);
    const std::uint64_t low_pos = tree_low(x);
    const std::uint32_t low = static_cast<std::uint32_t>(static_cast<std::int64_t>(low_pos) - bias);
    Entered e;
    if constexpr (Chains) e = enter_chains<false, false>(x, bx);

    std::uint32_t best_len = 3;  // the tree answers for 4 bytes or more
    std::uint32_t best_distance = 0;
    const std::uint32_t th = tree_hash(bx);
    ChainMemo& memo = chain_memo_[th % kChainMemos];
    if (memo.tree != th + 1) {
        // Another tree's chain: nothing of it is known here. A count of 0
        // is all that every reader looks at first.
        memo.tree = th + 1;
        memo.count = 0;
    }
    if (x + 1 - tree_base_ > 0xFFFF) rebase_tree(x);
    std::uint16_t& head = tree_head_[th];
    const std::uint32_t root = tree_position(head);
    head = static_cast<std::uint16_t>(x + 1 - tree_base_);
    std::uint16_t* const son = tree_son_.get();
    auto links_of = [&](std::uint32_t o) { return son + 2 * ((o + slot_bias) & tree_mask_); };
    // By side (1: nodes smaller than x, 0: greater): where the next node
    // of that side hangs, the node it hangs from, and how many bytes
    // every node still to come on that side shares with x.
    // Kept as scalars, not in arrays indexed by side: they stay in
    // registers, and the compiler may split the end of a visit by side,
    // so that the next visit's loads start on the predicted side while
    // this one's bytes are still coming, instead of every visit waiting
    // on a store and a load at an address known only once the side is.
    // Where the tables miss the first cache level that wins even though
    // the side is as good as random; moves forced without a jump were
    // slower.
    std::uint16_t* link0 = links_of(xo) + 1;
    std::uint16_t* link1 = links_of(xo);
    std::uint32_t owner0 = xo, owner1 = xo;
    std::uint32_t shared0 = 0, shared1 = 0;
    auto owner_of = [&](unsigned side) { return side ? owner1 : owner0; };
    // The node o, sharing sh bytes with x, owns side's next link, at l.
    auto take_side = [&](unsigned side, std::uint32_t o, std::uint32_t sh, std::uint16_t* l) {
        owner0 = side ? owner0 : o;
        owner1 = side ? o : owner1;
        shared0 = side ? shared0 : sh;
        shared1 = side ? sh : shared1;
        link0 = side ? link0 : l;
        link1 = side ? l : link1;
    };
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
            const std::uint64_t at = owner_of(side) + slot_bias;
            if (at <= memo.top && (memo.top - at) % memo.step == 0 && (memo.top - at) / memo.step < memo.count)
                memo.count = static_cast<std::uint32_t>((memo.top - at) / memo.step);
        }
        *(side ? link1 : link0) = value;
    };
    if (root == 0 || root - 1 < low_pos) {
        *link0 = 0;  // x's own: in no chain
        *link1 = 0;
    } else {
        std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::int64_t>(root - 1) - bias);
        std::uint32_t known = 0;  // the match length at c when a step of a period gave it
        for (;;) {
            std::uint16_t* const links = links_of(c);
            const std::uint8_t* const bc = b + c;
            std::uint32_t len = known;
            if (len == 0) {
                const std::uint32_t start = std::min(shared0, shared1);
                const std::uint64_t diff = load64(bc + start) ^ load64(bx + start);
                len = std::min(
                    diff != 0 ? start + first_difference(diff) : lcp_long(bc, bx, x, xo - c, start, lim),
                    lim);
            }
            if (len > best_len) {
                best_len = len;
                best_distance = xo - c;
            }
            if (len >= lim) {
                // c matches x as far as any later search can see: x
                // takes its place, and its subtrees.
                set_link(1, relink(links[0], c, owner1));
                set_link(0, relink(links[1], c, owner0));
                break;
            }
            // The side by the first differing byte; the way down is as
            // good as random.
            const unsigned side = bc[len] < bx[len];
            set_link(side, static_cast<std::uint16_t>(owner_of(side) - c));
            take_side(side, c, len, links + side);
            const std::uint16_t back = links[side];
            if (back - 1u >= c - low) {  // none, or before the window
                set_link(0, 0);
                set_link(1, 0);
                break;
            }
            c -= back;
            known = 0;
            // Outside short periods the rule never applies: its checks,
            // and the registers they need, stay out of the walk.
            if (back <= PeriodicSteps::kLongest && back <= len) {
                const PeriodRun run = follow_period(memo, x, lim, c, len, back, side);
                known = run.known;
                if (run.steps > 0) {
                    const std::uint32_t at = c - run.steps * back;
                    take_side(side, at + back, known + (run.steps - 1) * back, links_of(at + back) + side);
                    c = at;
                    known += run.steps * back;
                }
            }
        }
    }
    if constexpr (Chains) link_chains<false>(x, e);
    if constexpr (Answer)
        if (best_len >= 4) return Match{best_len, best_distance};
    return Match{0, 0};
}

// Takes every plain position before pos into the chains and, while it
// answers, into the tree.
void PositionTree::catch_up(std::uint64_t pos) {
    const std::uint64_t first = std::max(chains_next_, w_.window_low(pos));
    if (tree_on_) {
        catch_up_tree(first, pos);
        tree_next_ = std::max(tree_next_, pos);
    } else {
        catch_up_chains(first, pos);
        quad_next_ = std::max(quad_next_, pos);
    }
    chains_next_ = std::max(chains_next_, pos);
}

[[gnu::noinline]]
void PositionTree::catch_up_tree(std::uint64_t first, std::uint64_t pos) {
    for (std::uint64_t q = first; q < pos; ++q) {
        if (w_.plain_at(w_.off(q))) tree_insert<false, true>(q);
    }
}

[[gnu::noinline]]
void PositionTree::catch_up_chains(std::uint64_t first, std::uint64_t pos) {
    const std::uint8_t* const b = w_.buf.get();
    for (std::uint64_t q = first; q < pos; ++q) {
        const std::uint32_t o = w_.off(q);
        if (w_.plain_at(o)) link_chains<true>(q, enter_chains<false, true>(q, b + o));
    }
}

// The chains cost too much at pos: the tree answers from here, for
// a span that doubles while the chains keep running out soon after they
// take over again. It holds the plain positions of pos's window: those
// since it last answered go in now, and its older nodes are no longer
// taken (their bytes may have left the buffer).
[[gnu::noinline]]
void PositionTree::start_tree(std::uint64_t pos) {
    constexpr std::uint64_t kShortestSpan = 2, kLongestSpan = 64;  // in windows
    const std::uint64_t w = w_.window;
    tree_span_ = pos - chains_since_ < tree_span_ ? std::min(2 * tree_span_, kLongestSpan * w) : kShortestSpan * w;
    tree_until_ = pos + tree_span_;
    tree_low_ = w_.window_low(pos);
    tree_on_ = true;
    for (std::uint64_t q = std::max(tree_next_, tree_low_); q < pos; ++q) {
        if (w_.plain_at(w_.off(q))) tree_insert<false, false>(q);
    }
    tree_next_ = pos;
}

// The chains of four-byte hashes missed the positions the tree took alone;
// their links to positions below pos's window are never followed.
[[gnu::noinline]]
void PositionTree::start_chains(std::uint64_t pos) {
    tree_on_ = false;
    chains_since_ = pos;
    chain_work_ = 0;
    const std::uint8_t* const b = w_.buf.get();
    const std::uint64_t far = std::uint64_t{w_.window} + 1;
    for (std::uint64_t q = std::max(quad_next_, w_.window_low(pos)); q < pos; ++q) {
        const std::uint32_t o = w_.off(q);
        if (!w_.plain_at(o)) continue;
        std::uint16_t& quad = quad_head_[tree_hash(b + o)];
        quad_prev_[q & w_.wmask] = static_cast<std::uint16_t>(std::min<std::uint64_t>(q + 1 - head_position(quad), far));
        quad = static_cast<std::uint16_t>(q + 1 - head_base_);
    }
    quad_next_ = pos;
}

// The search at plain position pos, which goes in now with every plain
// position before it; or its answer of the last chunk.
Match PositionTree::search(std::uint64_t pos) {
    TreeMemo& memo = tree_memo_[pos & 1];
    if (pos < chains_next_) return memo.valid && memo.pos == pos ? memo.m : Match{};
    // After a literal nothing is behind: no call into the big loop.
    if (chains_next_ < pos) catch_up(pos);
    const Match m = search_next<false>(pos);
    memo = TreeMemo{pos, m, true};
    return m;
}

// The search at pos, the next position to go in.
template <bool AfterLiteral>
[[gnu::always_inline]]
inline Match PositionTree::search_next(std::uint64_t pos) {
    if (tree_on_ && pos >= tree_until_) start_chains(pos);
    const Match m = tree_on_ ? search_tree(pos) : search_chains<AfterLiteral>(pos);
    chains_next_ = pos + 1;
    return m;
}

// The searches from plain position pos on while they find nothing, in one
// loop: what a literal costs is mostly the way into and out of a search.
std::uint32_t PositionTree::literal_stretch(std::uint64_t pos, std::uint64_t end) {
    if (pos < chains_next_ || pos >= end || !w_.plain_at(w_.off(pos))) return 0;
    if (chains_next_ < pos) catch_up(pos);
    std::uint64_t q = pos;
    Match m;
    for (;;) {
        m = search_next<true>(q);
        if (m.length >= 2 || q + 1 >= end || !w_.plain_at(w_.off(q + 1))) break;
        ++q;
    }
    // The last two answers are kept, as search keeps them.
    if (q > pos) tree_memo_[(q - 1) & 1] = TreeMemo{q - 1, Match{}, true};
    tree_memo_[q & 1] = TreeMemo{q, m, true};
    return static_cast<std::uint32_t>(q - pos + (m.length >= 2 ? 0 : 1));
}

// The search at pos while the chains answer. The links back from pos go in
// last: its slot is still that of the position a window back, which these
// searches may take.
template <bool AfterLiteral>
[[gnu::always_inline]]
inline Match PositionTree::search_chains(std::uint64_t pos) {
    const std::uint32_t o = w_.off(pos);
    const std::uint8_t* const bx = w_.buf.get() + o;
    const std::uint32_t lim = std::min(w_.max_match, w_.data_end - o);
    const std::uint64_t low = w_.window_low(pos);
    const Entered e = enter_chains<true, true>(pos, bx);
    Match m;
    if constexpr (AfterLiteral) {
        // Without a match of three bytes there is none longer: after a
        // literal, where matches are rarer, that is looked at first, and
        // the walk of the four-byte chain spared when there is none (most
        // positions of data that does not repeat).
        m = trio_match(pos, low, bx, lim, e.trio_newest);
        if (m.length < 3) {
            m = pair_match(pos, bx, e.last_pair);
            link_chains<true>(pos, e);
            quad_next_ = pos + 1;
            return m;
        }
    }
    const Match three = m;
    std::uint32_t work = 0;
    // Chains dearer than the tree on average since they took over: the
    // tree takes over before this walk.
    const bool dear = chain_work_ > kChainAverage * (pos - chains_since_ + kChainGrace);
    if (dear || !chain_match(pos, bx, lim, low, e.quad_newest, m, work)) {
        start_tree(pos);
        m = tree_answer(pos);
    }
    if (m.length < 4) m = AfterLiteral ? three : short_match(pos, low, bx, lim, e.trio_newest, e.last_pair);
    link_chains<true>(pos, e);
    quad_next_ = pos + 1;
    chain_work_ += work;
    return m;
}

// The same while the tree answers; out of line, so that the chains' search
// keeps to the registers it needs.
[[gnu::noinline]]
Match PositionTree::search_tree(std::uint64_t pos) {
    const std::uint32_t o = w_.off(pos);
    const std::uint8_t* const bx = w_.buf.get() + o;
    const std::uint32_t lim = std::min(w_.max_match, w_.data_end - o);
    const Entered e = enter_chains<true, false>(pos, bx);
    Match m = tree_answer(pos);
    if (m.length < 4) m = short_match(pos, w_.window_low(pos), bx, lim, e.trio_newest, e.last_pair);
    link_chains<false>(pos, e);
    return m;
}

// The tree's answer at pos, which goes into it.
[[gnu::noinline]]
Match PositionTree::tree_answer(std::uint64_t pos) {
    const Match m = tree_insert<true, false>(pos);
    tree_next_ = pos + 1;
    return m;
}

}  // namespace vel::finder
