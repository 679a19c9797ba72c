// Packing then unpacking gives the input back, over a table of inputs, both
// methods, keyed and not, for DATA and executable file types.
#include <gtest/gtest.h>

#include "cli/codec_settings.hpp"
#include "codec/memory_codec.hpp"
#include "support/pack_corpus.hpp"

namespace {

using vel::PackParams;
using vel::test::Bytes;

struct RoundTripInput {
    std::string name;
    Bytes data;
};

// A copy of the region's start exactly one window further on.
Bytes window_copy(std::uint32_t window) {
    Bytes b = vel::test::distinct_pairs(window);
    b.insert(b.end(), b.begin(), b.begin() + 300);
    return b;
}

// A compressible start, then thousands of literals: the run begins while a
// bit word is open and is held back behind it.
Bytes long_literal_run() {
    Bytes b = vel::test::text_bytes(3000, 5);
    Bytes noise = vel::test::random_bytes(11000, 6);
    b.insert(b.end(), noise.begin(), noise.end());
    Bytes tail = vel::test::text_bytes(2000, 7);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The first 12286 bytes hold no repeated pair; then 100 bytes copied from
// 3000 back straddle the chunk end.
Bytes far_cut_input() {
    Bytes in = vel::test::distinct_pairs(12286);
    for (std::size_t back = 3000;; ++back) {
        bool seen = false;
        for (std::size_t i = 0; i + 1 < 12286; ++i) seen |= in[i] == in[12285] && in[i + 1] == in[12286 - back];
        if (seen) continue;
        for (std::size_t i = 0; i < 100; ++i) in.push_back(in[12286 - back + i]);
        break;
    }
    Bytes more = vel::test::random_bytes(3000, 77);
    in.insert(in.end(), more.begin(), more.end());
    return in;
}

std::vector<RoundTripInput> inputs() {
    std::vector<RoundTripInput> v;
    v.push_back({"19_bytes", vel::test::text_bytes(19, 1)});
    v.push_back({"20_equal", Bytes(20, 'x')});
    v.push_back({"long_runs", vel::test::run_bytes(200000, 2, 30000)});
    v.push_back({"random", vel::test::random_bytes(40000, 3)});
    v.push_back({"text", vel::test::text_bytes(100000, 4)});
    v.push_back({"shared_prefix", vel::test::shared_prefix_bytes(60000, 5)});
    v.push_back({"records", vel::test::record_bytes(80000, 6)});
    v.push_back({"distance_w_m1", window_copy(32768)});
    v.push_back({"distance_w_m2", window_copy(4096)});
    v.push_back({"long_literal_run", long_literal_run()});
    v.push_back({"far_cut", far_cut_input()});
    v.push_back({"over_255_chunks", vel::test::mixed_bytes(3300000, 7)});
    return v;
}

struct Setting {
    int method;
    std::uint16_t key;
    std::uint16_t file_type;
    bool best = false;
};

TEST(CodecRoundTrip, EveryInputEverySetting) {
    const Setting settings[] = {
        {1, 0, vel::TYPE_DATA},      {2, 0, vel::TYPE_DATA},  {1, 0xA55A, vel::TYPE_DATA},
        {2, 0x0001, vel::TYPE_DATA}, {1, 0x1234, vel::TYPE_AMIGA}, {2, 0xFEDC, vel::TYPE_PC},
        {1, 0, vel::TYPE_ST},
        // Best packing: the same format, another parse.
        {1, 0, vel::TYPE_DATA, true}, {2, 0, vel::TYPE_DATA, true}, {1, 0x1234, vel::TYPE_AMIGA, true},
        {2, 0xFEDC, vel::TYPE_PC, true},
    };
    for (const RoundTripInput& in : inputs()) {
        for (const Setting& s : settings) {
            // The big input once per method is enough (best packing packs a
            // big input of its own in its size test).
            if (in.data.size() > 1000000 && (s.key != 0 || s.file_type != vel::TYPE_DATA || s.best)) continue;
            PackParams p = PackParams::for_method(s.method, s.key, vel::key_place_of(s.file_type));
            p.best = s.best;
            auto room = static_cast<std::uint32_t>(in.data.size() * 2 + 100);
            vel::MemoryPackResult packed = vel::pack_memory(in.data, p, room);
            ASSERT_EQ(packed.block.size(), packed.packed_size) << in.name;
            vel::MemoryUnpackResult back = vel::unpack_memory(packed.block, vel::UnpackParams::matching(p));
            EXPECT_EQ(back.status, 0) << in.name << " method " << s.method << " key " << s.key << " best " << s.best;
            EXPECT_EQ(back.packed_size, packed.packed_size) << in.name;
            EXPECT_TRUE(back.output == in.data) << in.name << " method " << s.method << " key " << s.key
                                                << " type " << s.file_type << " best " << s.best;
        }
    }
}

TEST(CodecRoundTrip, TinyRegionsAreNotPacked) {
    for (std::size_t n : {0u, 1u, 18u}) {
        for (int method : {1, 2}) {
            vel::MemoryPackResult packed = vel::pack_memory(Bytes(n, 'a'), PackParams::for_method(method));
            EXPECT_TRUE(packed.block.empty());
            EXPECT_EQ(packed.packed_size, n);
        }
    }
}

TEST(CodecRoundTrip, WrongKeyIsCaughtByTheUnpackedCrc) {
    Bytes in = vel::test::text_bytes(5000, 9);
    for (int method : {1, 2}) {
        vel::MemoryPackResult packed = vel::pack_memory(in, PackParams::for_method(method, 0x4242));
        vel::MemoryUnpackResult back = vel::unpack_memory(packed.block, vel::UnpackParams::with_key(0x4243));
        EXPECT_NE(back.status, 0);
    }
}

}  // namespace
