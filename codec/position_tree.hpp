// The position tree of the match finder: plain positions (a byte that
// differs from the next) in chains by a hash of four bytes and, where those
// grow long, in binary trees by the same hash; with chains by a hash of
// three bytes and the newest position of every pair for the short matches.
// codec/position_tree.cpp says why and what holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "codec/finder_window.hpp"
#include "codec/match_finder.hpp"

namespace vel::finder {

// A stretch of the data in which every byte equals the one d before it.
struct Repetition {
    std::uint64_t from = 0, to = 0;  // every byte q in [from, to) equals byte q - d
    bool from_closed = false;        // byte from - 1 does not equal the one d before it
    bool to_closed = false;          // byte to does not
};

// The last stretch of every short period met, ahead of a searched position
// and behind the nodes: kept from walk to walk, so that the walks through
// one stretch compare its bytes once.
struct PeriodMemory {
    static constexpr std::uint32_t kLongest = 32;  // longest period tried
    Repetition ahead[kLongest + 1];
    Repetition behind[kLongest + 1];
};

class PositionTree {
public:
    PositionTree(TableSource& tables, const FinderWindow& w, std::uint32_t total_length);

    void clear();
    void reset();

    // The search at plain position pos, which goes in now with every plain
    // position before it; or its answer of the last chunk.
    Match search(std::uint64_t pos);
    // Takes every plain position before pos in.
    void catch_up(std::uint64_t pos);
    // Searches the plain positions from pos on, each going in, up to the
    // first that finds a match of 2 bytes or more (its answer kept for
    // search) or is not plain, or to end; gives how many found none. 0
    // when pos was searched already.
    std::uint32_t literal_stretch(std::uint64_t pos, std::uint64_t end);

private:

    // What a position going into the chains found there before it.
    struct Entered {
        std::uint32_t trio_newest = 0;  // the newest position + 1 of its hashes, 0 for none
        std::uint32_t quad_newest = 0;
        std::uint8_t last_pair = 0;     // the pair entry (with Answer only)
    };
    // Answer: whether the caller wants the match, and so the pair entry;
    // catch_up does not. Quad: the chains of four-byte hashes too (while
    // the tree does not answer).
    template <bool Answer, bool Quad>
    Entered enter_chains(std::uint64_t x, const std::uint8_t* bx);
    template <bool Quad>
    void link_chains(std::uint64_t x, const Entered& e);
    // The longest match of 4 bytes or more along x's chain of four-byte
    // hashes, the nearest among the longest (length 0: none); false when
    // the walk would cost more than kChainWork.
    bool chain_match(std::uint64_t x, const std::uint8_t* bx, std::uint32_t lim, std::uint64_t low,
                     std::uint32_t newest, Match& found, std::uint32_t& work) const;
    // A walk that found a match this long goes on along a later chain.
    static constexpr std::uint32_t kLaterChain = 12;
    // The tree's longest match of 4 bytes or more (length 0: none), x going
    // in; with Chains into the short chains as well.
    template <bool Answer, bool Chains>
    Match tree_insert(std::uint64_t x);
    // The search at pos, the next to go in; AfterLiteral: the position
    // before it was a literal.
    template <bool AfterLiteral>
    Match search_next(std::uint64_t pos);
    // The search at pos with the chains answering, with the tree.
    template <bool AfterLiteral>
    Match search_chains(std::uint64_t pos);
    Match search_tree(std::uint64_t pos);
    Match tree_answer(std::uint64_t pos);
    // The tree takes over at pos, which has gone into the chains: every
    // plain position of pos's window goes into it first.
    void start_tree(std::uint64_t pos);
    // The chains answer again from pos: every plain position of pos's
    // window goes into the four-byte ones first.
    void start_chains(std::uint64_t pos);
    // The lowest position the tree's walk from x takes.
    std::uint64_t tree_low(std::uint64_t x) const { return std::max(w_.window_low(x), tree_low_); }
    // low: the window's low end seen from x.
    Match short_match(std::uint64_t x, std::uint64_t low, const std::uint8_t* bx, std::uint32_t lim,
                      std::uint32_t trio_at, std::uint8_t last_pair) const;
    Match trio_match(std::uint64_t x, std::uint64_t low, const std::uint8_t* bx, std::uint32_t lim,
                     std::uint32_t trio_at) const;
    Match pair_match(std::uint64_t x, const std::uint8_t* bx, std::uint8_t last_pair) const;
    // catch_up's loops, one for each of the two that answer.
    void catch_up_tree(std::uint64_t first, std::uint64_t pos);
    void catch_up_chains(std::uint64_t first, std::uint64_t pos);
    class PeriodicSteps;
    struct ChainMemo;
    struct PeriodRun {
        std::uint32_t known = 0;  // the match length at the node the step reached; 0: no rule
        std::uint32_t steps = 0;  // nodes after it that follow by the same rule
    };
    // memo: the chain memory of x's tree (its tree already set).
    PeriodRun follow_period(ChainMemo& memo, std::uint64_t x, std::uint32_t lim, std::uint32_t c, std::uint32_t len,
                            std::uint32_t d, unsigned side);
    std::uint32_t tree_hash(const std::uint8_t* p) const;
    std::uint32_t trio_hash(const std::uint8_t* p) const;
    // How many bytes a comparison in the walk takes before it asks what
    // earlier long comparisons at the same distance found.
    static constexpr std::uint32_t kLongCompare = 32;
    static_assert(kLongCompare % 8 == 0, "compared a word at a time");
    std::uint32_t lcp_long(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t at, std::uint32_t distance,
                           std::uint32_t start, std::uint32_t lim);
    std::uint32_t lcp_remembered(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t at,
                                 std::uint32_t distance, std::uint32_t n, std::uint32_t lim);

    const FinderWindow& w_;
    std::uint32_t tree_bits_ = 0;
    std::uint64_t tree_mask_ = 0;     // two window sizes of link pairs
    // The heads, of 16 bits: an entry holds its position + 1 - a base, 0
    // for none (position_tree.cpp says why no entry is ever misread). The
    // chains' heads share one base; the tree's have their own, moved only
    // while the tree takes positions in.
    Table<std::uint16_t> tree_head_;  // by hash of four bytes: the newest plain position
    Table<std::uint16_t> trio_head_;  // by hash of three bytes: the newest plain position
    std::uint64_t head_base_ = 0;
    std::uint64_t tree_base_ = 0;
    // The newest position + 1 an entry names from base, 0 for none.
    static std::uint32_t named(std::uint64_t base, std::uint16_t entry) {
        // Without a jump: whether an entry is none is as good as random.
        return static_cast<std::uint32_t>(base + entry) & (0u - std::uint32_t{entry != 0});
    }
    std::uint32_t head_position(std::uint16_t entry) const { return named(head_base_, entry); }
    // The same for a chains' head read by the position going in, the
    // newest so far: none reads as head_base_, which every reader refuses
    // as it refuses none (position_tree.cpp says why).
    std::uint32_t entering_newest(std::uint16_t entry) const {
        return static_cast<std::uint32_t>(head_base_ + entry);
    }
    std::uint32_t tree_position(std::uint16_t entry) const { return named(tree_base_, entry); }
    // The base that lets x's entry fit, the n heads at e swept for it.
    std::uint64_t rebased(std::uint64_t base, std::uint16_t* e, std::size_t n, std::uint64_t x) const;
    void rebase_heads(std::uint64_t x);
    void rebase_tree(std::uint64_t x);
    Table<std::uint16_t> quad_head_;  // by hash of four bytes: the newest plain position
    Table<std::uint16_t> trio_prev_;  // by slot: how far back the next older one of the same hash lies
    Table<std::uint16_t> quad_prev_;  // the same for the four-byte hashes
    Table<std::uint16_t> tree_son_;   // per position: how far back its smaller and greater subtrees' roots lie, 0 for none
    // By the two bytes: the low 8 bits of the newest plain position with
    // them. Never cleared, and kept from run to run in a workspace: an
    // entry is only a guess that short_match checks against the bytes
    // (position_tree.cpp says why the guess is never wrong when it passes).
    // A byte type of its own: a store through a plain byte may change any
    // member, as the compiler sees it, and would have the walks load them
    // all again.
    enum class PairLow : std::uint8_t {};
    Table<PairLow> pair_last_;
    std::uint64_t chains_next_ = 0;   // every plain position below it is in the short chains,
    std::uint64_t quad_next_ = 0;     // in the chains of four-byte hashes,
    std::uint64_t tree_next_ = 0;     // in the tree, from tree_low_ on
    // Which of the two answers for four bytes or more, and since when
    // (position_tree.cpp says why). What the chains' walks may cost (a unit
    // a candidate and a unit a word compared) before the tree takes over:
    // one walk at most kChainWork, and all since the chains took over
    // kChainAverage a position on average, counted from kChainGrace
    // positions before.
    static constexpr std::uint32_t kChainWork = 4096;
    static constexpr std::uint64_t kChainAverage = 16;
    static constexpr std::uint64_t kChainGrace = 1024;
    bool tree_on_ = false;
    std::uint64_t tree_low_ = 0;      // the tree's nodes below it are not taken
    std::uint64_t tree_until_ = 0;    // the chains take over again there
    std::uint64_t tree_span_ = 0;     // how long the tree stayed last
    std::uint64_t chains_since_ = 0;  // where the chains took over last
    std::uint64_t chain_work_ = 0;    // what their walks cost since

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
    ChainMemo chain_memo_[kChainMemos];
    PeriodMemory period_memory_;
    // What the tree gave for the last two positions it took, for a decision
    // that is made again at the start of the next chunk.
    struct TreeMemo {
        std::uint64_t pos = 0;
        Match m;
        bool valid = false;
    } tree_memo_[2];
    // Long comparisons, by distance: the bytes from..to match the ones the
    // distance back; exact when the byte at to does not.
    struct Repeat {
        std::uint64_t distance = 0;
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        bool exact = false;
    } repeats_[64];
};

}  // namespace vel::finder
