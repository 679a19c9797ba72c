// The match finder: the lazy decision and the chunk loop, over three
// structures that together find what walking every pair chain finds.
//
// The plain search walks, at every decision, the whole chain of positions
// that share the current position's two bytes, oldest first; a candidate
// whose run entry differs from the current run moves inside its run or is
// cut to it, and of equal lengths the nearer candidate wins. Its answer is a
// function of the bytes alone: the longest match of at least two bytes in
// the window (cut to the longest match), the nearest among the longest, with
// the rule on far 2-byte matches. Each structure answers that question for
// one class of positions, and is exact for it:
//
// - plain positions (a byte that differs from the next): the position tree
//   and its chains (position_tree.cpp), when the look-ahead always reaches a longest match
//   past the chunk; otherwise the prefix chains take them too;
// - positions in runs whose candidates match past the run: the prefix
//   chains (prefix_chains.cpp), by byte, run length and the bytes after it;
// - positions in runs whose candidates match no further than their runs:
//   the run chains (run_chains.cpp), which also keep the run entries of the
//   plain finder's tables.
//
// Decisions. The look one position ahead keeps its answer for the next
// position; the tree's answers are kept for a decision made again at the
// start of the next chunk; the slot that the look ahead sees still holding
// the position one window back is read as the plain finder reads it.

#include "codec/match_finder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "codec/finder_window.hpp"
#include "codec/position_tree.hpp"
#include "codec/prefix_chains.hpp"
#include "codec/run_chains.hpp"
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

using finder::FinderWindow;

struct MatchFinder::Impl {
    const ScanSetup setup;
    Stream& source;
    Stream& items;
    const bool short_far_cut_is_literal;  // method 2 cannot send a 2-byte match beyond 256

    // Where the tables come from: the caller's workspace, or allocations of
    // this run; it outlives every table taken from it.
    finder::TableSource tables;
    FinderWindow win;
    std::uint32_t lookahead = 0;
    std::uint32_t remaining = 0;  // region bytes still to be read
    std::uint32_t since_figure = 0;
    std::uint32_t consumed = 0;

    finder::RunChains runs;
    finder::PrefixChains prefixes;
    // For plain positions, when its answers may carry over to the next
    // chunk: while no comparison is cut short by data end before the
    // longest match.
    std::optional<finder::PositionTree> tree;

    // The best match one position ahead, as the last look ahead found it
    // (over every position but the current one), for the next decision.
    Match ahead_best;
    std::uint64_t ahead_pos = 0;
    bool ahead_valid = false;

    static bool tree_fits(const ScanSetup& setup) {
        return 65535u - setup.params.window_size - setup.params.block_size >= setup.params.max_match;
    }

    explicit Impl(const ScanSetup& setup)
        : setup(setup),
          source(*setup.source),
          items(*setup.items),
          short_far_cut_is_literal(setup.params.method == 2),
          tables(setup.params.workspace),
          win(tables, setup.params.window_size, setup.params.max_match, setup.total_length),
          runs(tables, win, setup.total_length),
          prefixes(tables, win, runs, setup.total_length, tree_fits(setup)) {
        if (tree_fits(setup)) tree.emplace(tables, win, setup.total_length);
        remaining = setup.total_length;
        // Every table starts empty as its reader sees it: zeroed, or kept
        // from earlier runs with every entry checked or marked as theirs
        // (pack_workspace.hpp). A block's finder starts without clearing
        // anything more, and the pages a small block never reaches are never
        // touched.
        reset_state();
    }

    // Empties the tables for a fresh start over the same finder.
    void init_tables() {
        runs.clear();
        prefixes.clear();
        if (tree) tree->clear();
        reset_state();
    }

    // The finder's state apart from its tables.
    void reset_state() {
        runs.reset();
        prefixes.reset();
        if (tree) tree->reset();
        ahead_valid = false;
        win.slot = 0;
    }

    void advance(std::uint32_t count) {
        runs.enter(count);
        win.slot = (win.slot + count) & win.wmask;
        win.cur += count;
        win.cur_pos += count;
    }

    // The search at pos before the rule on far 2-byte matches. Exact when
    // the best length is need or more; otherwise only known to be shorter.
    Match raw_search(std::uint64_t pos, std::uint32_t need) const {
        const std::uint32_t o = win.off(pos);
        const std::uint8_t c = win.buf[o];
        const std::uint32_t run = runs.run_to_end(pos);
        const std::uint32_t avail = win.data_end - o;
        const std::uint64_t low = win.window_low(pos);
        if (run < win.max_match && run < avail) {
            Match m = prefixes.search_beyond_run(pos, c, run, avail, need, low);
            if (m.distance != 0) return m;
            if (run == 1) return Match{};
        }
        if (std::min(run, win.max_match) < need) return Match{};
        return runs.search_run_starts(pos, c, run, low);
    }

    static Match far_pair_rule(Match m) {
        if (m.length == 2 && m.distance > 256) return Match{};
        return m;
    }

    // The search at the current position. When the look one position ahead
    // found a longer match, the decision there has already done most of it:
    // its best over the older positions, against the position just entered.
    Match longest_match() {
        const std::uint32_t cur = win.cur;
        if (ahead_valid && ahead_pos == win.cur_pos) {
            ahead_valid = false;
            Match m = ahead_best;
            if (win.buf[cur - 1] == win.buf[cur] && win.buf[cur] == win.buf[cur + 1]) {
                // The position just entered lies in the current position's
                // run, one back: the newest candidate of all.
                const std::uint32_t len = std::min(runs.run_to_end(win.cur_pos), win.max_match);
                if (len >= m.length) m = Match{len, 1};
            }
            return far_pair_rule(m);
        }
        ahead_valid = false;
        if (tree && win.plain_at(cur)) return tree->search(win.cur_pos);
        prefixes.update();
        return far_pair_rule(raw_search(win.cur_pos, 2));
    }

    Match choose_match() {
        Match first = longest_match();
        if (first.length < 2 || win.chunk_end - win.cur < 3) return first;
        // Only a strictly longer match one ahead changes the decision.
        const std::uint32_t need = first.length + 1;
        if (tree && win.plain_at(win.cur + 1)) return tree->search(win.cur_pos + 1).length >= need ? Match{1, 0} : first;
        if (runs.stale_slot_length() >= need) return Match{1, 0};
        prefixes.update();
        Match ahead = raw_search(win.cur_pos + 1, need);
        if (ahead.length >= need) {
            ahead_best = ahead;
            ahead_pos = win.cur_pos + 1;
            ahead_valid = true;
            return Match{1, 0};
        }
        return first;
    }

    // As n literals taken one at a time count: a figure at every 1024th.
    void count_literals(std::uint32_t n) {
        while (since_figure + n >= 1024) {
            n -= 1024 - since_figure;
            since_figure = 1023;
            count_progress(1);
        }
        since_figure += n;
    }

    // ---- chunks ----
    void record(std::uint32_t v, CodeTable& table) { record_value(static_cast<std::uint16_t>(v), table, items); }

    void count_progress(std::uint32_t n) {
        since_figure += n;
        if (since_figure >= 1024) {
            consumed += since_figure;
            since_figure = 0;
            if (setup.params.progress) setup.params.progress->advance(consumed, setup.total_length);
        }
    }

    std::uint32_t scan_chunk(std::uint32_t coded_length, CodeTable* tables) {
        using finder::kBufferSize;
        const std::uint32_t window = win.window;
        std::uint32_t item_count = 0;
        std::uint32_t pending = 0;
        std::uint32_t budget = setup.params.block_size;
        bool at_region_end = false;
        source.seek(static_cast<std::int64_t>(setup.region_start + coded_length + lookahead), SeekFrom::start);
        items.seek(0, SeekFrom::start);
        while (remaining > 0 || lookahead > 0) {
            // What a pass sees: the window back and up to kBufferSize - 1 - W
            // bytes from the current position on. The buffer holds twice
            // that, so the bytes move back to its start only when a pass
            // would run past its end, not after every pass.
            const std::uint32_t n = std::min(kBufferSize - 1 - window - lookahead, remaining);
            if (win.cur < window) {
                win.cur = window;  // the first pass: nothing behind
            } else if (win.cur + lookahead + n > win.room) {
                std::memmove(win.buf.get(), win.buf.get() + win.cur - window, window + lookahead);
                win.cur = window;
            }
            const std::uint32_t pass_start = win.cur;
            read_block(win.buf.get() + win.cur + lookahead, n, source);
            remaining -= n;
            lookahead += n;
            win.data_end = win.cur + lookahead;
            win.chunk_end = budget < lookahead ? win.cur + budget : win.data_end;
            runs.scan_runs();

            while (win.chunk_end - win.cur >= 2 && win.cur < win.chunk_end && item_count < 65534) {
                if (tree && pending > 0 && !(ahead_valid && ahead_pos == win.cur_pos)) {
                    // Plain positions that find nothing are literals: in one
                    // go, after the first.
                    const std::uint64_t end = static_cast<std::uint64_t>(win.base() + win.chunk_end - 1);
                    if (const std::uint32_t n = tree->literal_stretch(win.cur_pos, end)) {
                        advance(n);
                        pending += n;
                        count_literals(n);
                        continue;
                    }
                }
                Match m = choose_match();
                if (m.length >= 2 && win.cur + m.length > win.chunk_end) {
                    if (item_count > 0) {
                        win.chunk_end = win.cur;  // met again at the start of the next chunk
                        break;
                    }
                    m.length = win.chunk_end - win.cur;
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
            if (tree) tree->catch_up(win.cur_pos);
            const std::uint32_t used = win.cur - pass_start;
            lookahead = win.data_end - win.cur;
            // Complete when cut short of data end (budget used up, or a match
            // stopped it), at the region's end, or full of items.
            const bool done_reading = win.chunk_end == win.data_end && remaining == 0;
            if (win.chunk_end < win.data_end || done_reading || item_count >= 65534) {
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
