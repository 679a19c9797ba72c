// Long blocks through the unpacker's 64 KB buffers: literal runs and matches
// that cross the input and output buffer boundaries, distances of the whole
// window right after the output buffer was emptied, the key running on
// across chunks, and the history kept at 32 KB even with option m2.
#include <gtest/gtest.h>

#include "codec/memory_codec.hpp"
#include "codec/packed_format.hpp"
#include "codec_unpack_fixtures.hpp"
#include "support/pack_corpus.hpp"

namespace vel {
namespace {

using ufix::Bytes;
using ufix::M1Chunk;
using ufix::M2Code;

struct Setting {
    std::uint16_t key;
    std::uint16_t window_size;
};
const Setting kSettings[] = {{0, 32768}, {0xBEEF, 32768}, {0, 4096}, {0x0101, 4096}};

// The window a block was packed with does not reach the unpacker, which
// keeps 32 KB of history whatever it is.
UnpackParams params_for(const Setting& s) { return UnpackParams::with_key(s.key); }

std::vector<M1Chunk> long_m1_chunks() {
    std::vector<M1Chunk> chunks;
    chunks.push_back({
        {test::random_bytes(20000, 1), 7, 3000},
        {test::random_bytes(30000, 2), 32768, 4096},
        {test::random_bytes(17000, 3), 1, 4096},
        {test::random_bytes(32767, 4), 32768, 4096},  // the longest run a 16-entry table codes
        {test::random_bytes(5, 5), 30000, 4096},
        {test::random_bytes(100, 6)},
    });
    // Many short items; the window and the key run on across chunks.
    // Enough of them that input buffer refills fall between the codes of
    // an item, with bits of the next words already loaded.
    M1Chunk many;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        unsigned dist = 1 + (i * 7919u) % 32768u;
        many.push_back({test::random_bytes(i % 5, 100 + i), dist, 2 + (i * 31u) % 300u});
    }
    many.push_back({});
    chunks.push_back(many);
    chunks.push_back({{{}, 32768, 4096}, {{}, 2, 4096}, {test::random_bytes(1, 9)}});
    return chunks;
}

TEST(CodecUnpackLong, MethodOneAcrossTheBuffers) {
    const std::vector<M1Chunk> chunks = long_m1_chunks();
    const Bytes plain = ufix::m1_plain(chunks);
    ASSERT_GT(plain.size(), 4u * 65536);
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(testing::Message() << "key " << s.key << " window " << s.window_size);
        Bytes stream = ufix::m1_stream(chunks, s.key);
        ASSERT_GT(stream.size(), 65536u);
        MemoryUnpackResult r = unpack_memory(ufix::packed_block_for(1, plain, stream), params_for(s));
        EXPECT_EQ(r.status, ST_OK);
        EXPECT_EQ(r.output.size(), plain.size());
        EXPECT_TRUE(r.output == plain);
    }
}

std::vector<M2Code> long_m2_codes() {
    std::vector<M2Code> codes;
    std::uint32_t produced = 0;
    std::uint32_t seed = 7;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    auto add = [&](M2Code c) {
        produced += static_cast<std::uint32_t>(c.literals.size()) + c.len;
        codes.push_back(std::move(c));
    };
    // The greatest distance with the longest length the format holds.
    for (unsigned i = 0; i < 56; ++i) add({M2Code::run, test::random_bytes(72, i)});
    add({M2Code::run, test::random_bytes(64, 99)});
    add({M2Code::match, {}, 263, 4096});
    for (unsigned i = 0; i < 9000; ++i) {
        switch (next(6)) {
            case 0:
                add({M2Code::run, test::random_bytes(12 + 4 * next(16), i)});
                break;
            case 1:
                add({M2Code::single, test::random_bytes(1, i)});
                break;
            case 2:
                add({M2Code::match, {}, 2, 1 + next(256)});
                break;
            case 3:
                add({M2Code::match, {}, 3 + next(6), 1 + next(4096)});
                break;
            case 4:
                add({M2Code::match, {}, 9 + next(255), 1 + next(std::min<std::uint32_t>(produced, 4096))});
                break;
            default:
                add({M2Code::chunk_end, {}});
                break;
        }
    }
    return codes;
}

TEST(CodecUnpackLong, MethodTwoAcrossTheBuffers) {
    const std::vector<M2Code> codes = long_m2_codes();
    const Bytes plain = ufix::m2_plain(codes);
    ASSERT_GT(plain.size(), 2u * 65536);
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(testing::Message() << "key " << s.key << " window " << s.window_size);
        Bytes stream = ufix::m2_stream(codes, s.key);
        ASSERT_GT(stream.size(), 65536u);
        MemoryUnpackResult r = unpack_memory(ufix::packed_block_for(2, plain, stream), params_for(s));
        EXPECT_EQ(r.status, ST_OK);
        EXPECT_EQ(r.output.size(), plain.size());
        EXPECT_TRUE(r.output == plain);
    }
}

// With option m2 the window is 4 KB, too short for method-1 distances; the
// unpacker keeps 32 KB of history anyway.
TEST(CodecUnpackLong, MethodTwoOptionKeepsTheWholeHistoryForMethodOne) {
    const std::vector<M1Chunk> chunks = {{{test::random_bytes(5000, 1), 5000, 100}, {{}, 4097, 4096}, {}}};
    const Bytes plain = ufix::m1_plain(chunks);
    PackParams p = PackParams::for_method(2);
    ASSERT_EQ(p.window_size, 4096);
    MemoryUnpackResult r = unpack_memory(ufix::packed_block_for(1, plain, ufix::m1_stream(chunks)), UnpackParams::matching(p));
    EXPECT_EQ(r.status, ST_OK);
    EXPECT_TRUE(r.output == plain);
}

}  // namespace
}  // namespace vel
