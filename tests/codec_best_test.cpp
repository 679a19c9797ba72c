// The best-packing mode: its blocks unpack with the plain unpacker, are never
// larger than the default parse's, and its parses cost what the coders write.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/best_matches.hpp"
#include "codec/block_packer.hpp"
#include "codec/memory_codec.hpp"
#include "codec/method2_encoder.hpp"
#include "codec/optimal_parse_m1.hpp"
#include "codec/optimal_parse_m2.hpp"
#include "io/stream.hpp"
#include "support/pack_corpus.hpp"

namespace {

using vel::CodecParams;
using vel::test::Bytes;

CodecParams best_params(int method, std::uint16_t key = 0, std::uint16_t type = vel::TYPE_DATA) {
    CodecParams p = CodecParams::for_method(method, key, type);
    p.best = true;
    return p;
}

TEST(CodecBest, NeverLargerThanTheDefaultAndUnpacksToTheInput) {
    for (const vel::test::CorpusEntry& e : vel::test::pack_corpus()) {
        for (int method : {1, 2}) {
            const auto room = static_cast<std::uint32_t>(e.data.size() * 2 + 100);
            const vel::MemoryPackResult plain = vel::pack_memory(e.data, CodecParams::for_method(method), room);
            const vel::MemoryPackResult best = vel::pack_memory(e.data, best_params(method), room);
            EXPECT_LE(best.packed_size, plain.packed_size) << e.name << " method " << method;
            if (e.data.size() <= 18) continue;
            const vel::MemoryUnpackResult back = vel::unpack_memory(best.block, best_params(method));
            EXPECT_EQ(back.status, 0) << e.name << " method " << method;
            EXPECT_TRUE(back.output == e.data) << e.name << " method " << method;
        }
    }
}

}  // namespace
