/*
 * Finds the cheapest items for a stretch of bytes by relaxing literal and match edges forward over
 * one Step per position, using the prices of the method-2 encoder. The chosen steps are then
 * followed back from the end, gathered into items and reversed, and the result is cut when the
 * stretch exceeds the limit.
 */
#include "codec/optimal_parse_m2.hpp"

#include <algorithm>

#include "codec/method2_encoder.hpp"

namespace vel {

namespace {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

struct Step {
    std::uint32_t cost = kInfinite;
    std::uint32_t from = 0;
    std::uint32_t length = 0;    // 0: literals
    std::uint32_t distance = 0;
};

}  // namespace

ChunkParse parse_chunk_m2(const ChunkMatches& matches, std::uint32_t n, std::uint32_t limit,
                          std::uint64_t* bits) {
    std::vector<Step> node(std::size_t{n} + 1);
    node[0].cost = 0;
    const std::uint32_t single = single_literal_bits_m2();
    std::uint32_t run_bits[73] = {};
    for (std::uint32_t r = 12; r <= 72; r += 4) run_bits[r] = literal_run_bits_m2(r);
    // A match of 3 or more bytes is its length's code plus its distance's:
    // the length part once per length, the distance part once per match.
    std::vector<std::uint32_t> length_bits(264);
    // Match lengths must stay within 263, the last index here and the most the coder's length byte
    // can hold.
    for (std::uint32_t len = 3; len < length_bits.size(); ++len) length_bits[len] = match_bits_m2(len, 1);

    auto relax = [&node](std::uint32_t to, std::uint32_t cost, std::uint32_t from, std::uint32_t length,
                         std::uint32_t distance) {
        Step& s = node[to];
        // On equal cost the step found first stays.
        if (cost < s.cost) s = Step{cost, from, length, distance};
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        // Always a real cost, since the single literal edge from the position before has reached
        // this node.
        const std::uint32_t here = node[i].cost;
        relax(i + 1, here + single, i, 0, 0);
        for (std::uint32_t r = 12; r <= 72 && i + r <= n; r += 4) relax(i + r, here + run_bits[r], i, 0, 0);
        // length carries on from match to match, so each length is tried once, with the first
        // listed match that reaches it. That is the cheapest distance if the list runs from near
        // to far.
        std::uint32_t length = 2;
        for (std::uint32_t k = matches.offset[i]; k < matches.offset[i + 1]; ++k) {
            const FoundMatch& m = matches.list[k];
            const std::uint32_t top = std::min(m.length, n - i);
            if (length == 2 && top >= 2) {
                if (m.distance <= 256) relax(i + 2, here + match_bits_m2(2, m.distance), i, 2, m.distance);
                length = 3;
            }
            // What this distance costs beyond distance 1: for 1000 it is 16 - 13 = 3 bits, added
            // to each length's price.
            const std::uint32_t base = here + match_bits_m2(3, m.distance) - match_bits_m2(3, 1);
            for (; length <= top; ++length) relax(i + length, base + length_bits[length], i, length, m.distance);
        }
    }
    if (bits) *bits = node[n].cost;

    // Back from the end: matches in reverse order, literals counted into the
    // run before them.
    ChunkParse items;
    std::uint32_t run = 0;
    std::uint32_t pending_length = 0;
    std::uint32_t pending_distance = 0;
    for (std::uint32_t at = n; at > 0;) {
        const Step& s = node[at];
        if (s.length == 0) {
            run += at - s.from;
        } else {
            // A match waits until the run before it is fully counted. The first push therefore
            // holds the closing run with length 0: 3 literals, a match and 2 literals push run 2,
            // then run 3 with the match.
            items.push_back(ParseItem{run, pending_length, pending_distance});
            run = 0;
            pending_length = s.length;
            pending_distance = s.distance;
        }
        at = s.from;
    }
    items.push_back(ParseItem{run, pending_length, pending_distance});
    std::reverse(items.begin(), items.end());
    return n > limit ? cut_chunk(items, limit) : items;
}

}  // namespace vel
