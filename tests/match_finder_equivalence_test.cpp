// The packer's match finder against the plain one that walks every pair
// chain to its end: both must give the same packed bytes.
#include <gtest/gtest.h>

#include <chrono>

#include "codec/memory_codec.hpp"
#include "support/pack_corpus.hpp"

namespace {

using vel::CodecParams;
using vel::test::Bytes;

// First differing offset, for a readable failure.
std::string first_difference(const Bytes& a, const Bytes& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

void expect_same_packing(const Bytes& input, const CodecParams& params, std::uint32_t limit,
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
        expect_same_packing(entry.data, CodecParams::for_method(method), limit, entry.name);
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
        expect_same_packing(in, CodecParams::for_method(method), static_cast<std::uint32_t>(n * 2 + 100),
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
        expect_same_packing(in, CodecParams::for_method(method), static_cast<std::uint32_t>(in.size() * 2 + 100),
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
    const CodecParams params = CodecParams::for_method(method);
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

INSTANTIATE_TEST_SUITE_P(Methods, FinderEquivalence, ::testing::Values(1, 2),
                         [](const auto& info) { return "method" + std::to_string(info.param); });

}  // namespace
