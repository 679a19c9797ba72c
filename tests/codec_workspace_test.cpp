// Packing through a workspace kept from run to run gives the bytes of
// packing afresh, whatever the runs before left in its tables.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/memory_codec.hpp"
#include "codec/pack_workspace.hpp"
#include "support/pack_corpus.hpp"

namespace {

using vel::PackParams;
using vel::PackWorkspace;
using vel::test::Bytes;

Bytes some_input(std::mt19937& rng) {
    // Mostly small blocks, as a tree of files gives them; now and then one
    // longer than the finder's buffer, so that a later small run meets
    // tables written far past its own length.
    std::uniform_int_distribution<std::size_t> small(19, 5000);
    std::uniform_int_distribution<std::size_t> large(30000, 140000);
    const std::size_t n = rng() % 5 == 0 ? large(rng) : small(rng);
    const std::uint32_t seed = static_cast<std::uint32_t>(rng());
    switch (rng() % 5) {
        case 0: return vel::test::text_bytes(n, seed);
        case 1: return vel::test::run_bytes(n, seed, 1 + seed % 40);
        case 2: return vel::test::mixed_bytes(n, seed);
        case 3: {
            Bytes in = vel::test::random_bytes(n, seed);
            for (auto& b : in) b &= 3;
            return in;
        }
        default: return vel::test::random_bytes(n, seed);
    }
}

struct RunKind {
    int method;
    bool best;
};

// One workspace through a mix of inputs, methods and best packing, in an
// order that changes table sizes up and down between runs.
TEST(PackWorkspace, ManyRunsGiveTheBytesOfFreshRuns) {
    const RunKind kinds[] = {{1, false}, {2, false}, {1, true}, {2, true}};
    std::mt19937 rng(20261219);
    PackWorkspace workspace;
    for (int run = 0; run < 48; ++run) {
        const RunKind kind = kinds[rng() % 4];
        Bytes in = some_input(rng);
        if (kind.best && in.size() > 20000) in.resize(20000);  // best packing is slow
        PackParams params = PackParams::for_method(kind.method);
        params.best = kind.best;
        const auto limit = static_cast<std::uint32_t>(in.size() * 2 + 100);
        const vel::MemoryPackResult fresh = vel::pack_memory(in, params, limit);
        params.workspace = &workspace;
        const vel::MemoryPackResult kept = vel::pack_memory(in, params, limit);
        const std::string what = "run " + std::to_string(run) + ", method " + std::to_string(kind.method) +
                                 (kind.best ? " best" : "") + ", " + std::to_string(in.size()) + " bytes";
        ASSERT_EQ(kept.packed_size, fresh.packed_size) << what;
        EXPECT_EQ(kept.leeway, fresh.leeway) << what;
        ASSERT_TRUE(kept.block == fresh.block) << what;
    }
    EXPECT_GT(workspace.held_bytes(), 0u);
}

// The same input again after others: the second run must not take the
// first one's positions for its own.
TEST(PackWorkspace, SameInputTwiceAfterOthers) {
    PackWorkspace workspace;
    const Bytes text = vel::test::text_bytes(3000, 5);
    const Bytes runs = vel::test::run_bytes(2500, 9, 7);
    for (int method = 1; method <= 2; ++method) {
        PackParams params = PackParams::for_method(method);
        const auto fresh = vel::pack_memory(text, params).block;
        params.workspace = &workspace;
        for (const Bytes* in : {&text, &runs, &text, &text}) {
            const auto got = vel::pack_memory(*in, params).block;
            if (in == &text) {
                EXPECT_TRUE(got == fresh) << "method " << method;
            }
        }
    }
}

// A lent table is zero however the last run used it, grown or shrunk.
TEST(PackWorkspace, LentTablesStartZeroed) {
    PackWorkspace workspace;
    // The last one fits the slot's capacity but is longer than the run before it.
    const std::size_t sizes[] = {64, 4096, 100, 8192, 8192, 16, 4096};
    for (const std::size_t n : sizes) {
        auto* p = static_cast<std::uint8_t*>(workspace.zeroed_table(0, n));
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0) << "size " << n << " byte " << i;
        std::memset(p, 0xA5, n);
    }
}

// A kept table starts zeroed, keeps what a run wrote for the next, and is
// zeroed again once used as a plain table.
TEST(PackWorkspace, KeptTablesKeepWhatTheRunBeforeWrote) {
    PackWorkspace workspace;
    auto* p = static_cast<std::uint8_t*>(workspace.kept_table(0, 64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
    std::memset(p, 0x5A, 64);
    p = static_cast<std::uint8_t*>(workspace.kept_table(0, 64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0x5A) << "byte " << i;
    p = static_cast<std::uint8_t*>(workspace.zeroed_table(0, 64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
    // Grown past its capacity, it comes zeroed.
    std::memset(p, 0x5A, 64);
    p = static_cast<std::uint8_t*>(workspace.kept_table(0, 4096));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
}

// Every table a run keeps from earlier ones holds anything at all here, as
// runs of other kinds could have left it: the finder must refuse all of it
// and pack the bytes of fresh tables.
TEST(PackWorkspace, TablesHoldingAnythingGiveTheBytesOfFreshRuns) {
    const Bytes inputs[] = {
        vel::test::text_bytes(3600, 11),
        vel::test::run_bytes(2900, 12, 9),
        vel::test::mixed_bytes(7000, 13),
        vel::test::periodic_fill_bytes(5000, 14, 3, 40, 9, true),
    };
    // Link-like and position-like patterns, and plain noise.
    const std::uint8_t fills[] = {0x01, 0x7F, 0xFF, 0xA5};
    std::mt19937 rng(4242);
    for (int method = 1; method <= 2; ++method) {
        for (const bool best : {false, true}) {
            PackParams params = PackParams::for_method(method);
            params.best = best;
            for (std::size_t f = 0; f <= std::size(fills); ++f) {
                PackWorkspace workspace;
                for (std::size_t index = 0; index < 64; ++index) {
                    auto* p = static_cast<std::uint8_t*>(workspace.kept_table(index, 300000));
                    for (std::size_t i = 0; i < 300000; ++i)
                        p[i] = f < std::size(fills) ? fills[f] : static_cast<std::uint8_t>(rng());
                }
                params.workspace = &workspace;
                for (const Bytes& in : inputs) {
                    PackParams fresh_params = params;
                    fresh_params.workspace = nullptr;
                    const auto fresh = vel::pack_memory(in, fresh_params);
                    const auto kept = vel::pack_memory(in, params);
                    ASSERT_TRUE(kept.block == fresh.block)
                        << "method " << method << (best ? " best" : "") << ", fill " << f << ", " << in.size()
                        << " bytes";
                }
            }
        }
    }
}

// A marked table holds only values below the run's base, whatever earlier
// runs wrote below theirs plus their span, whatever the slot held as another
// kind of table, and when the marks run out and start over.
TEST(PackWorkspace, MarkedTablesHoldNothingAtOrAboveTheBase) {
    PackWorkspace workspace;
    std::mt19937 rng(1912);
    std::uint64_t last_end = 0;
    int restarts = 0;
    for (int run = 0; run < 600; ++run) {
        // Mostly spans of files; now and then most of the 32-bit values, so
        // that the marks run out every few of those.
        const std::uint32_t span =
            rng() % 6 == 0 ? 0x40000000u + static_cast<std::uint32_t>(rng() % 0x80000000u) : rng() % 70000;
        const std::uint32_t base = workspace.begin_marks(span);
        ASSERT_GE(base, 1u) << "run " << run;
        ASSERT_LE(std::uint64_t{base} + span, std::uint64_t{1} << 32) << "run " << run;
        if (base < last_end) ++restarts;
        last_end = std::uint64_t{base} + span;
        for (std::size_t index = 0; index < 3; ++index) {
            const std::size_t count = 1 + rng() % 6000;
            const unsigned kind = static_cast<unsigned>(rng() % 4);
            if (kind < 2) {
                // Another kind of table, written with anything.
                void* raw = kind == 0 ? workspace.kept_table(index, count * 4) : workspace.zeroed_table(index, count * 4);
                auto* p = static_cast<std::uint32_t*>(raw);
                for (std::size_t i = 0; i < count; ++i) p[i] = static_cast<std::uint32_t>(rng());
                continue;
            }
            auto* p = static_cast<std::uint32_t*>(workspace.marked_table(index, count * 4));
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_LT(p[i], base) << "run " << run << ", table " << index << ", entry " << i;
            if (span == 0) continue;
            // The highest value the run may write, and others of its own.
            for (std::size_t i = 0; i < count; i += 1 + rng() % 7)
                p[i] = i % 2 == 0 ? base + span - 1 : base + static_cast<std::uint32_t>(rng() % span);
        }
    }
    EXPECT_GT(restarts, 3);
}

// A workspace in use by one run is not lent to another made meanwhile.
TEST(PackWorkspace, OneRunAtATime) {
    PackWorkspace workspace;
    ASSERT_TRUE(workspace.claim());
    EXPECT_FALSE(workspace.claim());
    workspace.unclaim();
    EXPECT_TRUE(workspace.claim());
    workspace.unclaim();
}

}  // namespace
