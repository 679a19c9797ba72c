#include "codec/optimal_parse_m1.hpp"

#include <algorithm>

#include "codec/huffman_codes.hpp"
#include "codec/method1_encoder.hpp"

namespace vel {

namespace {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kRounds = 6;
// A round that gains less than this part of the chunk's bits is the last.
constexpr double kLeastGain = 1.0 / 2000;
// A chunk's tables and item count take some 150 to 250 bits, a match some
// 15: a match that crosses the chunk's end is split there when the bytes it
// would leave out of the chunk are worth more than that in chunks saved.
constexpr std::uint32_t kSplitFrom = 1024;
constexpr std::uint32_t kEveryLength = 258;

std::uint32_t extra_bits(int value_class) { return value_class >= 2 ? static_cast<std::uint32_t>(value_class - 1) : 0; }

std::uint32_t value_bits(const std::uint8_t* lengths, std::uint32_t v) {
    const int c = value_class(v);
    return lengths[c] + extra_bits(c);
}

// The lengths of a built table, unused classes priced just above the
// longest code (or as the guess when the table is empty).
void take_lengths(const CodeTable& table, const std::uint8_t* fallback, std::uint8_t* out) {
    int longest = 0;
    for (const CodeEntry& e : table.entry) longest = std::max<int>(longest, e.length);
    for (int c = 0; c < kCodeClasses; ++c) {
        const int len = table.entry[c].length;
        out[c] = static_cast<std::uint8_t>(longest == 0 ? fallback[c] : len != 0 ? len : std::min(longest + 1, 15));
    }
}

// The state of one round: the two kinds of node, and a queue per run class.
struct Workspace {
    std::vector<std::uint32_t> match_end;   // cheapest cost with an item boundary here
    std::vector<std::uint32_t> end_from;    // the match's start
    std::vector<std::uint32_t> end_length;
    std::vector<std::uint32_t> end_distance;
    std::vector<std::uint32_t> match_start; // cheapest cost with a match free to start here
    std::vector<std::uint32_t> start_from;  // the run's start (a boundary)
    struct Queued {
        std::int32_t key;  // the boundary's cost less 8 bits per byte before it
        std::uint32_t at;
    };
    std::vector<Queued> queue;              // kCodeClasses queues of n + 1 entries
    std::uint32_t head[kCodeClasses];
    std::uint32_t tail[kCodeClasses];

    explicit Workspace(std::uint32_t n)
        : match_end(n + 1), end_from(n + 1), end_length(n + 1), end_distance(n + 1), match_start(n + 1),
          start_from(n + 1), queue(std::size_t{kCodeClasses} * (n + 1)) {}
};

ChunkParse one_round(const ChunkMatches& matches, std::uint32_t n, const M1CostModel& model, Workspace& w) {
    std::fill(w.match_end.begin(), w.match_end.end(), kInfinite);
    w.match_end[0] = 0;
    std::fill(std::begin(w.head), std::end(w.head), 0u);
    std::fill(std::begin(w.tail), std::end(w.tail), 0u);
    const std::size_t stride = std::size_t{n} + 1;
    // Key of a boundary q in the run queues: its cost less 8 bits per byte
    // before it, so that adding 8p prices the run from q to p.
    auto key = [&w](std::uint32_t q) {
        return static_cast<std::int32_t>(w.match_end[q]) - 8 * static_cast<std::int32_t>(q);
    };

    std::uint32_t run_lo[kCodeClasses];
    std::uint32_t run_hi[kCodeClasses];
    std::uint32_t run_price[kCodeClasses];
    for (int c = 0; c < kCodeClasses; ++c) {
        run_lo[c] = c < 2 ? static_cast<std::uint32_t>(c) : 1u << (c - 1);
        run_hi[c] = c < 2 ? static_cast<std::uint32_t>(c) : (1u << c) - 1;
        run_price[c] = model.run[c] + extra_bits(c);
    }
    std::uint32_t longest = 2;
    for (const FoundMatch& m : matches.list) longest = std::max(longest, m.length);
    std::vector<std::uint32_t> length_price(std::size_t{longest} + 1);
    for (std::uint32_t len = 2; len <= longest; ++len) length_price[len] = value_bits(model.length, len - 2);

    for (std::uint32_t p = 0; p <= n; ++p) {
        // Boundaries entering the queues: q = p - lo for each class.
        for (int c = 0; c < kCodeClasses && run_lo[c] <= p; ++c) {
            const std::uint32_t q = p - run_lo[c];
            if (w.match_end[q] == kInfinite) continue;
            Workspace::Queued* const qu = &w.queue[c * stride];
            const std::int32_t k = key(q);
            std::uint32_t t = w.tail[c];
            while (t > w.head[c] && qu[t - 1].key >= k) --t;
            qu[t] = Workspace::Queued{k, q};
            w.tail[c] = t + 1;
        }
        std::uint32_t best = kInfinite;
        std::uint32_t best_from = 0;
        for (int c = 0; c < kCodeClasses && run_lo[c] <= p; ++c) {
            const Workspace::Queued* const qu = &w.queue[c * stride];
            std::uint32_t h = w.head[c];
            while (h < w.tail[c] && p - qu[h].at > run_hi[c]) ++h;
            w.head[c] = h;
            if (h == w.tail[c]) continue;
            const std::uint32_t cost =
                static_cast<std::uint32_t>(qu[h].key + 8 * static_cast<std::int32_t>(p)) + run_price[c];
            if (cost < best) {
                best = cost;
                best_from = qu[h].at;
            }
        }
        w.match_start[p] = best;
        w.start_from[p] = best_from;
        if (p == n || best == kInfinite) continue;

        std::uint32_t length = 2;
        for (std::uint32_t k = matches.offset[p]; k < matches.offset[p + 1]; ++k) {
            const FoundMatch& m = matches.list[k];
            const std::uint32_t top = std::min(m.length, n - p);
            if (length == 2 && top >= 2 && m.distance > 256) length = 3;
            const std::uint32_t base = best + value_bits(model.distance, m.distance - 1);
            auto relax = [&](std::uint32_t len) {
                const std::uint32_t cost = base + length_price[len];
                if (cost < w.match_end[p + len]) {
                    w.match_end[p + len] = cost;
                    w.end_from[p + len] = p;
                    w.end_length[p + len] = len;
                    w.end_distance[p + len] = m.distance;
                }
            };
            // Past kEveryLength only the whole match is tried: long matches
            // (and runs) stay linear in time, and a long match's own length
            // costs much the same as a little less of it.
            for (; length <= top && length <= kEveryLength; ++length) relax(length);
            if (length <= top) {
                relax(top);
                length = top + 1;
            }
        }
    }

    // Back from the end: the last run, then match and run by match and run.
    ChunkParse items;
    std::uint32_t boundary = w.start_from[n];
    items.push_back(ParseItem{n - boundary, 0, 0});
    while (boundary != 0) {
        const std::uint32_t start = w.end_from[boundary];
        const std::uint32_t length = w.end_length[boundary];
        const std::uint32_t distance = w.end_distance[boundary];
        const std::uint32_t run_start = w.start_from[start];
        items.push_back(ParseItem{start - run_start, length, distance});
        boundary = run_start;
    }
    std::reverse(items.begin(), items.end());
    return items;
}

}  // namespace

M1CostModel M1CostModel::guess() {
    M1CostModel m{};
    for (int c = 0; c < kCodeClasses; ++c) {
        m.run[c] = static_cast<std::uint8_t>(c == 0 ? 1 : c < 4 ? 3 : 5);
        m.distance[c] = 4;
        m.length[c] = static_cast<std::uint8_t>(c < 4 ? 3 : 5);
    }
    return m;
}

std::uint64_t chunk_bits_m1(const ChunkParse& items, M1CostModel* model) {
    CodeTable tables[3];
    std::uint64_t literal_bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ParseItem& it = items[i];
        ++tables[RUN_TABLE].entry[value_class(it.run)].count;
        literal_bytes += it.run;
        if (i + 1 == items.size()) break;
        ++tables[DISTANCE_TABLE].entry[value_class(it.distance - 1)].count;
        ++tables[LENGTH_TABLE].entry[value_class(it.length - 2)].count;
    }
    std::uint64_t bits = 16 + 8 * literal_bytes;
    for (CodeTable& t : tables) {
        std::uint32_t counts[kCodeClasses];
        for (int c = 0; c < kCodeClasses; ++c) counts[c] = t.entry[c].count;
        build_code_lengths(t, kCodeClasses);
        int sent = 0;
        for (int c = 0; c < kCodeClasses; ++c) {
            if (t.entry[c].length != 0) sent = c + 1;
            bits += std::uint64_t{counts[c]} * (t.entry[c].length + extra_bits(c));
        }
        bits += 5 + 4 * static_cast<std::uint64_t>(sent);
    }
    if (model) {
        const M1CostModel fallback = M1CostModel::guess();
        take_lengths(tables[RUN_TABLE], fallback.run, model->run);
        take_lengths(tables[DISTANCE_TABLE], fallback.distance, model->distance);
        take_lengths(tables[LENGTH_TABLE], fallback.length, model->length);
    }
    return bits;
}

ChunkParse parse_chunk_m1(const ChunkMatches& matches, std::uint32_t n, std::uint32_t limit,
                          M1CostModel& model, std::uint64_t* bits) {
    Workspace w(n);
    ChunkParse best;
    std::uint64_t best_bits = ~std::uint64_t{0};
    double best_rate = 0;
    M1CostModel best_model = model;
    {
        M1CostModel current = model;
        double previous = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            ChunkParse items = one_round(matches, n, current, w);
            if (n > limit) items = cut_chunk(items, limit, kSplitFrom);
            M1CostModel built{};
            const std::uint64_t b = chunk_bits_m1(items, &built);
            const double rate = static_cast<double>(b) / std::max<std::uint32_t>(1, covered_bytes(items));
            if (best.empty() || rate < best_rate) {
                best_rate = rate;
                best_bits = b;
                best = std::move(items);
                best_model = built;
            }
            if (rate >= previous * (1 - kLeastGain)) break;
            previous = rate;
            current = built;
        }
    }
    model = best_model;
    if (bits) *bits = best_bits;
    return best;
}

}  // namespace vel
