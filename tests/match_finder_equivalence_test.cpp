// The packer's match finder against the plain one that walks every pair
// chain to its end: both must give the same packed bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "codec/memory_codec.hpp"
#include "codec/pack_workspace.hpp"
#include "support/pack_corpus.hpp"

namespace {

using vel::PackParams;
using vel::test::Bytes;

// First differing offset, for a readable failure.
std::string first_difference(const Bytes& a, const Bytes& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

void expect_same_packing(const Bytes& input, const PackParams& params, std::uint32_t limit,
                         const std::string& what) {
    vel::MemoryPackResult fast = vel::pack_memory(input, params, limit);
    vel::MemoryPackResult plain = vel::test::pack_memory_reference(input, params, limit);
    EXPECT_EQ(fast.packed_size, plain.packed_size) << what;
    EXPECT_EQ(fast.leeway, plain.leeway) << what;
    EXPECT_TRUE(fast.block == plain.block) << what << ": " << first_difference(fast.block, plain.block);
}

class FinderEquivalence : public ::testing::TestWithParam<int> {};

TEST_P(FinderEquivalence, CorpusPacksToTheSameBytes) {
    const int method = GetParam();
    for (const auto& entry : vel::test::pack_corpus()) {
        // Let incompressible inputs run to their full stream.
        auto limit = static_cast<std::uint32_t>(entry.data.size() * 2 + 100);
        expect_same_packing(entry.data, PackParams::for_method(method), limit, entry.name);
    }
}

TEST_P(FinderEquivalence, ManyShortInputs) {
    const int method = GetParam();
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        std::size_t n = 19 + seed * 97 % 3000;
        Bytes in;
        switch (seed % 4) {
            case 0: in = vel::test::run_bytes(n, seed, 1 + seed % 40); break;
            case 1: in = vel::test::text_bytes(n, seed); break;
            case 2: in = vel::test::mixed_bytes(n, seed); break;
            default: in = vel::test::random_bytes(n, seed); for (auto& b : in) b &= 3; break;
        }
        expect_same_packing(in, PackParams::for_method(method), static_cast<std::uint32_t>(n * 2 + 100),
                            "seed " + std::to_string(seed));
    }
}

// A run longer than the look-ahead, after other data: its end is found only
// passes after its start has left the buffer.
TEST_P(FinderEquivalence, RunsLongerThanTheLookAhead) {
    const int method = GetParam();
    for (std::size_t run : {40000u, 70000u, 106027u}) {
        Bytes in = vel::test::random_bytes(20000, 31);
        in.insert(in.end(), run, 0);
        const Bytes tail = vel::test::mixed_bytes(20000, 32);
        in.insert(in.end(), in.begin(), in.begin() + 5000);
        in.insert(in.end(), tail.begin(), tail.end());
        expect_same_packing(in, PackParams::for_method(method), static_cast<std::uint32_t>(in.size() * 2 + 100),
                            "run of " + std::to_string(run));
    }
}

// Regions whose length lies about the window's size and the run ends'
// span, where the finder's tables by position go from fewer slots than the
// window to all of them: the last positions use the top slots, the tail
// repeats the start from as far back as the window reaches, and the region
// ends inside a run.
TEST_P(FinderEquivalence, RegionsAboutTheWindowSize) {
    const int method = GetParam();
    const PackParams params = PackParams::for_method(method);
    const std::int64_t window = params.window_size;
    for (std::int64_t around : {window, std::int64_t{65536}}) {
        for (std::int64_t delta : {-200, -65, -64, -63, -1, 0, 1, 64}) {
            const auto n = static_cast<std::size_t>(around + delta);
            Bytes in = vel::test::mixed_bytes(n - 300, static_cast<std::uint32_t>(n));
            in.insert(in.end(), in.begin(), in.begin() + 200);
            in.insert(in.end(), 100, 0x55);
            ASSERT_EQ(in.size(), n);
            expect_same_packing(in, params, static_cast<std::uint32_t>(n * 2 + 100), "length " + std::to_string(n));
        }
    }
}

// Fills of a short period broken by one other byte now and then: the tree
// holds long chains of nodes one period apart there, which the finder walks
// by their links. Periods on both sides of the longest it steps by, gaps on
// both sides of the longest match (and of the window of method 2), breaks that make whole
// stretches repeat, and stretches that end at the region's end.
TEST_P(FinderEquivalence, PeriodicFillsBrokenByOtherBytes) {
    const int method = GetParam();
    const PackParams params = PackParams::for_method(method);
    struct Case {
        std::size_t period, gap, jitter;
        bool same_break;
    };
    const Case cases[] = {
        {2, 4000, 0, false},  {2, 300, 40, false},   {3, 1000, 7, true},   {4, 5000, 0, true},
        {5, 64, 9, false},    {7, 2500, 300, false}, {8, 12, 3, false},    {9, 4200, 0, false},
        {16, 700, 0, true},   {17, 3000, 50, false}, {31, 900, 0, false},  {32, 2000, 33, true},
        {33, 1500, 0, false}, {2, 4500, 0, true},    {6, 3, 2, false},     {12, 260, 0, true},
    };
    for (const Case& c : cases) {
        const std::string what = "period " + std::to_string(c.period) + ", gap " + std::to_string(c.gap) + "+" +
                                 std::to_string(c.jitter) + (c.same_break ? ", same break" : "");
        const std::size_t n = std::max<std::size_t>(24000, 2 * c.gap + 3000);
        Bytes in = vel::test::periodic_fill_bytes(n, static_cast<std::uint32_t>(c.period * 131 + c.gap), c.period,
                                                  c.gap, c.jitter, c.same_break);
        expect_same_packing(in, params, static_cast<std::uint32_t>(n * 2 + 100), what);
        // The same after text, so that the stretches meet older, unrelated nodes.
        Bytes mixed = vel::test::text_bytes(12000, static_cast<std::uint32_t>(c.gap));
        mixed.insert(mixed.end(), in.begin(), in.begin() + 12000);
        expect_same_packing(mixed, params, static_cast<std::uint32_t>(mixed.size() * 2 + 100), what + " after text");
    }
}

// Stretches of one pattern, each after a decoy that begins as the pattern
// does and then departs from it: the decoy sits in the same tree as the
// stretch's nodes, one period before its first, but its bytes do not repeat.
TEST_P(FinderEquivalence, PeriodicStretchesAfterDecoys) {
    const int method = GetParam();
    for (std::size_t period : {5, 7, 12}) {
        std::mt19937 rng(static_cast<std::uint32_t>(period));
        Bytes pattern(period);
        for (auto& b : pattern) b = static_cast<std::uint8_t>(rng());
        Bytes in;
        while (in.size() < 30000) {
            in.insert(in.end(), pattern.begin(), pattern.begin() + 4);
            for (std::size_t i = 4; i < period; ++i) in.push_back(static_cast<std::uint8_t>(pattern[i] ^ (1 + rng() % 255)));
            const std::size_t copies = 20 + rng() % 200;
            for (std::size_t i = 0; i < copies; ++i) in.insert(in.end(), pattern.begin(), pattern.end());
            in.push_back(static_cast<std::uint8_t>(rng()));
        }
        expect_same_packing(in, PackParams::for_method(method), static_cast<std::uint32_t>(in.size() * 2 + 100),
                            "period " + std::to_string(period));
    }
}

// Bytes that each differ from the next, with one short run put at each
// place near the start and the end of the region: the run ends are found a
// word of such bytes at a time, up to nine bytes before data end, and byte by
// byte after a run or near the end.
TEST_P(FinderEquivalence, ShortRunsAmongChangingBytes) {
    const int method = GetParam();
    const PackParams params = PackParams::for_method(method);
    auto changing = [](std::size_t n, std::uint32_t seed) {
        Bytes in(n);
        std::uint8_t b = static_cast<std::uint8_t>(seed);
        for (auto& v : in) v = b = static_cast<std::uint8_t>(b + 1 + (seed = seed * 1103515245u + 12345u) % 200);
        return in;
    };
    for (std::size_t n = 19; n <= 83; ++n) {
        for (std::size_t run : {2u, 3u}) {
            for (std::size_t at = 0; at + run <= n; at = at == 11 && n > 30 ? n - 14 : at + 1) {
                Bytes in = changing(n, static_cast<std::uint32_t>(n * 7 + at));
                std::fill(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + run),
                          in[at]);
                expect_same_packing(in, params, static_cast<std::uint32_t>(n * 2 + 100),
                                    "length " + std::to_string(n) + ", run of " + std::to_string(run) + " at " +
                                        std::to_string(at));
            }
        }
    }
    // Across passes over the buffer: a region of many look-aheads whose
    // short runs and repeats fall anywhere.
    Bytes in = changing(150000, 5);
    std::mt19937 rng(9);
    for (int i = 0; i < 3000; ++i) {
        const std::size_t at = rng() % (in.size() - 40);
        if (i % 3 == 0) {
            std::fill_n(in.begin() + static_cast<std::ptrdiff_t>(at), 2 + rng() % 20, in[at]);
        } else {
            const std::size_t from = rng() % (in.size() - 40);
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(from), 4 + rng() % 30,
                        in.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    expect_same_packing(in, params, static_cast<std::uint32_t>(in.size() * 2 + 100), "long region");
    // A run that begins on the last byte of the first read and goes on in
    // the next: what lies past data end in the buffer must not end it. A
    // run of two before it sets where the words of changing bytes fall.
    const std::size_t first_read = 65535u - params.window_size;
    for (std::size_t shift = 0; shift < 8; ++shift) {
        Bytes across = changing(first_read + 20000, static_cast<std::uint32_t>(shift));
        const std::size_t pair_at = first_read - 40 - shift;
        across[pair_at + 1] = across[pair_at];
        std::fill_n(across.begin() + static_cast<std::ptrdiff_t>(first_read - 1), 30, 0x5A);
        across[first_read - 2] = 0x11;
        across[first_read + 29] = 0x22;
        expect_same_packing(across, params, static_cast<std::uint32_t>(across.size() * 2 + 100),
                            "run across the first read, shift " + std::to_string(shift));
    }
}

// Long runs of a few byte values followed by a few kinds of bytes, with
// lengths about where a run's positions stop being chained one by one: the
// searches inside one run must find, in every earlier run of the same byte
// and following bytes, the one position of their own run length, the
// nearest among the longest, across the window's edge and the ring of run
// entries (far more long runs than a window holds).
TEST_P(FinderEquivalence, LongRunsWithSharedFollowers) {
    const int method = GetParam();
    const PackParams params = PackParams::for_method(method);
    const Bytes followers[] = {{0x41}, {0x41, 0x42}, {0x41, 0x42, 0x43, 0x44, 0x45}, {0x41, 0x42, 0x43, 0x46},
                               {0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51}};
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        Bytes in;
        while (in.size() < (seed == 3 ? 400000u : 90000u)) {
            const std::size_t run = seed == 1 ? 56 + rng() % 24 : (rng() % 4 == 0 ? 2 + rng() % 300 : 60 + rng() % 12);
            in.insert(in.end(), run, static_cast<std::uint8_t>(rng() % 3));
            const Bytes& f = followers[rng() % 5];
            in.insert(in.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(1 + rng() % f.size()));
            if (rng() % 16 == 0) in.push_back(static_cast<std::uint8_t>(rng()));
        }
        expect_same_packing(in, params, static_cast<std::uint32_t>(in.size() * 2 + 100),
                            "seed " + std::to_string(seed));
    }
}

// Regions several times 64 KB long, where the finder's 16-bit heads are
// rebased many times over: a block repeated at a fixed distance (exactly
// the window, one past it, and about 64 KB, where positions' low 16 bits
// agree), so that the nearest match lies just inside or just outside the
// window at every position; and random bytes with short and long copies
// from anywhere up to the window back, so that heads of every age meet
// each rebase.
TEST_P(FinderEquivalence, RepeatsAcrossManyHeadRebases) {
    const int method = GetParam();
    const PackParams params = PackParams::for_method(method);
    const std::size_t window = params.window_size;
    const std::size_t n = 5 * 65536 + 777;
    for (std::size_t period : {window, window + 1, std::size_t{65535}, std::size_t{65536}, std::size_t{65537}}) {
        const Bytes block = vel::test::random_bytes(period, static_cast<std::uint32_t>(period));
        Bytes in;
        while (in.size() < n) in.insert(in.end(), block.begin(), block.end());
        in.resize(n);
        // A few bytes changed now and then, so that matches end and the
        // shorter ones the heads give are taken as well.
        std::mt19937 rng(static_cast<std::uint32_t>(period));
        for (int i = 0; i < 400; ++i) in[rng() % n] = static_cast<std::uint8_t>(rng());
        expect_same_packing(in, params, static_cast<std::uint32_t>(n * 2 + 100),
                            "block of " + std::to_string(period) + " repeated");
        // Every few bytes one of its own: matches a few bytes long, so that
        // most positions are searched, also where a rebase falls.
        for (std::size_t i = 0; i < n; i += 5 + rng() % 3) in[i] = static_cast<std::uint8_t>(rng());
        expect_same_packing(in, params, static_cast<std::uint32_t>(n * 2 + 100),
                            "block of " + std::to_string(period) + " repeated, broken often");
    }
    Bytes in = vel::test::random_bytes(n, 77);
    std::mt19937 rng(78);
    for (std::size_t at = window + 64; at + 64 < n; at += 24 + rng() % 200) {
        const std::size_t back = rng() % 4 == 0 ? window - rng() % 3 : 1 + rng() % window;
        const std::size_t len = rng() % 2 == 0 ? 3 + rng() % 3 : 4 + rng() % 40;
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at - back), len, in.begin() + static_cast<std::ptrdiff_t>(at));
    }
    expect_same_packing(in, params, static_cast<std::uint32_t>(n * 2 + 100), "copies from up to the window back");
}

// Two-byte matches about their farthest distance, 256: inputs where a
// pair's newest earlier position lies just within it, at it or just beyond
// (also 256 or 512 further), and random inputs over 16 letters, where
// every pair comes back about 256 bytes later. They are packed one after
// another with one workspace, so each run meets the pair entries that the
// runs before it left.
TEST_P(FinderEquivalence, TwoByteMatchesAboutTheirFarthestDistance) {
    const int method = GetParam();
    vel::PackWorkspace workspace;
    PackParams params = PackParams::for_method(method);
    params.workspace = &workspace;
    std::mt19937 rng(256);
    for (const std::size_t gap : {1, 2, 255, 256, 257, 511, 512, 513, 768, 769}) {
        for (const unsigned letters : {256u, 16u}) {
            Bytes in(9000);
            for (auto& b : in) b = static_cast<std::uint8_t>(rng() % letters);
            // The same pair gap apart again and again, and now and then a
            // second pair gap + 256 apart.
            for (std::size_t at = 100; at + 2 < in.size(); at += gap) {
                in[at] = 'A';
                in[at + 1] = 'B';
                if (at % 7 == 0 && at + gap + 256 + 2 < in.size()) {
                    in[at + 2] = 'C';
                    in[at + gap + 256 + 2] = 'C';
                }
            }
            expect_same_packing(in, params, static_cast<std::uint32_t>(in.size() * 2 + 100),
                                "pair every " + std::to_string(gap) + " bytes among " + std::to_string(letters) +
                                    " letters");
        }
    }
}

// Busy stretches, where one four-byte group comes again every few bytes
// and its chain grows long, between random ones, where chains stay short:
// the tree takes over in the first kind and the chains again in the second.
// The stretches' lengths vary, so that the chains take over at every kind
// of place, run out again before or after a whole window of them (the tree
// then goes on from where it stopped or starts over on the window), and
// the tree stays for spans of every length. Copies of earlier stretches
// give matches that reach back across the turns.
TEST_P(FinderEquivalence, ChainsAndTreeTakingTurns) {
    const int method = GetParam();
    const PackParams params = PackParams::for_method(method);
    const std::size_t window = params.window_size;
    const Bytes group = {'q', 'u', 'a', 'd'};
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        std::mt19937 rng(seed);
        Bytes in;
        while (in.size() < 14 * window) {
            const std::size_t busy = 2500 + rng() % (window / 4);
            for (const std::size_t end = in.size() + busy; in.size() < end;) {
                in.insert(in.end(), group.begin(), group.end());
                in.push_back(static_cast<std::uint8_t>(rng()));
                if (rng() % 3 == 0) in.push_back(static_cast<std::uint8_t>(rng()));
            }
            const std::size_t quiet = rng() % 2 ? window / 8 + rng() % (window / 2) : window + rng() % (2 * window);
            for (std::size_t i = 0; i < quiet; ++i) {
                if (rng() % 512 == 0 && in.size() > window) {
                    // Now and then a copy of up to a hundred bytes from up to the window back.
                    const std::size_t from = in.size() - 1 - rng() % (window - 1);
                    for (std::size_t k = rng() % 100; k > 0; --k) in.push_back(in[from + (k % 50)]);
                }
                in.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
        expect_same_packing(in, params, static_cast<std::uint32_t>(in.size() * 2 + 100), "seed " + std::to_string(seed));
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, FinderEquivalence, ::testing::Values(1, 2),
                         [](const auto& info) { return "method" + std::to_string(info.param); });

}  // namespace
