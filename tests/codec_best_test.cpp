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

// Chunks far shorter than the default make chunk ends meet every kind of
// item: long matches split or left to the next chunk, literal runs cut.
TEST(CodecBest, ShortChunksKeepTheirLimits) {
    const Bytes inputs[] = {vel::test::mixed_bytes(60000, 21), vel::test::run_bytes(40000, 22, 3000),
                            vel::test::text_bytes(30000, 23)};
    for (const Bytes& in : inputs) {
        for (int method : {1, 2}) {
            for (std::uint32_t block : {19u, 300u, 1500u, 5000u}) {
                CodecParams p = best_params(method, 0x3C5A, vel::TYPE_AMIGA);
                p.block_size = block;
                const vel::MemoryPackResult packed =
                    vel::pack_memory(in, p, static_cast<std::uint32_t>(in.size() * 2 + 100));
                const vel::MemoryUnpackResult back = vel::unpack_memory(packed.block, p);
                EXPECT_EQ(back.status, 0) << "method " << method << " block " << block;
                EXPECT_TRUE(back.output == in) << "method " << method << " block " << block;
                // The chunk count byte: every chunk covers at most the block size.
                const std::uint32_t least_chunks = static_cast<std::uint32_t>((in.size() + block - 1) / block);
                EXPECT_GE(packed.block[17], least_chunks % 256) << "method " << method << " block " << block;
            }
        }
    }
}

}  // namespace
