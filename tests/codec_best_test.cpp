// The best-packing mode: its blocks unpack with the plain unpacker, are never
// larger than the default parse's, and its parses cost what the coders write.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/best_matches.hpp"
#include "codec/best_scanner.hpp"
#include "codec/block_packer.hpp"
#include "codec/memory_codec.hpp"
#include "codec/method2_encoder.hpp"
#include "codec/optimal_parse_m1.hpp"
#include "codec/optimal_parse_m2.hpp"
#include "io/stream.hpp"
#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"

namespace {

using vel::PackParams;
using vel::test::Bytes;

PackParams best_params(int method, std::uint16_t key = 0, vel::KeyPlace place = vel::KeyPlace::not_stored) {
    PackParams p = PackParams::for_method(method, key, place);
    p.best = true;
    return p;
}

TEST(CodecBest, NeverLargerThanTheDefaultAndUnpacksToTheInput) {
    for (const vel::test::CorpusEntry& e : vel::test::pack_corpus()) {
        for (int method : {1, 2}) {
            const auto room = static_cast<std::uint32_t>(e.data.size() * 2 + 100);
            const vel::MemoryPackResult plain = vel::pack_memory(e.data, PackParams::for_method(method), room);
            const vel::MemoryPackResult best = vel::pack_memory(e.data, best_params(method), room);
            EXPECT_LE(best.packed_size, plain.packed_size) << e.name << " method " << method;
            if (e.data.size() <= 18) continue;
            const vel::MemoryUnpackResult back = vel::unpack_memory(best.block, vel::UnpackParams{});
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
                PackParams p = best_params(method, 0x3C5A, vel::KeyPlace::stored);
                p.block_size = block;
                const vel::MemoryPackResult packed =
                    vel::pack_memory(in, p, static_cast<std::uint32_t>(in.size() * 2 + 100));
                const vel::MemoryUnpackResult back = vel::unpack_memory(packed.block, vel::UnpackParams::matching(p));
                EXPECT_EQ(back.status, 0) << "method " << method << " block " << block;
                EXPECT_TRUE(back.output == in) << "method " << method << " block " << block;
                // The chunk count byte: every chunk covers at most the block size.
                const std::uint32_t least_chunks = static_cast<std::uint32_t>((in.size() + block - 1) / block);
                EXPECT_GE(packed.block[17], least_chunks % 256) << "method " << method << " block " << block;
            }
        }
    }
}

// The optimal parse of method 2 prices a literal run as the cheapest
// sequence of singles and runs of 12 to 72; the coder's own grouping must
// write exactly that many bits for every run length.
TEST(CodecBest, TheCodersLiteralGroupingIsTheCheapest) {
    constexpr std::uint32_t kLongest = 1000;
    std::vector<std::uint64_t> cheapest(kLongest + 1, 0);
    for (std::uint32_t r = 1; r <= kLongest; ++r) {
        cheapest[r] = cheapest[r - 1] + vel::single_literal_bits_m2();
        for (std::uint32_t n = 12; n <= 72 && n <= r; n += 4)
            cheapest[r] = std::min(cheapest[r], cheapest[r - n] + vel::literal_run_bits_m2(n));
    }
    const Bytes bytes = vel::test::random_bytes(kLongest, 31);
    for (std::uint32_t r = 0; r <= kLongest; ++r) {
        vel::MemoryStream source(bytes);
        vel::MemoryStream dest;
        vel::MemoryStream items;
        const PackParams params = PackParams::for_method(2);
        vel::BlockPacker packer(source, dest, items, params);
        packer.stream_limit = 0xFFFFFFFFu;
        vel::put_literals_m2(packer, r);
        const std::uint64_t bits = std::uint64_t{packer.written_count} * 8 + packer.bit_count + packer.held.size() * 8;
        ASSERT_EQ(bits, cheapest[r]) << "a run of " << r;
    }
}

// What the parses count is what the coders write: a one-chunk input parsed
// directly gives the bits of the stream best packing writes for it (the two
// flag bits, the method-2 end code and the last container's filler aside).
// No match reaches the length past which positions go unsearched.
TEST(CodecBest, TheParsesCountTheBitsTheCodersWrite) {
    const Bytes inputs[] = {vel::test::text_bytes(12000, 41), vel::test::record_bytes(9000, 42),
                            vel::test::run_bytes(11000, 43, 40), vel::test::random_bytes(3000, 44)};
    for (const Bytes& in : inputs) {
        for (int method : {1, 2}) {
            const PackParams p = best_params(method);
            const auto n = static_cast<std::uint32_t>(in.size());
            Bytes padded = in;
            padded.resize(in.size() + p.max_match + 1, 0);
            vel::BestMatchFinder finder(p.window_size, p.max_match, method == 1 ? 258 : p.max_match, 96);
            finder.set_data(padded.data(), 0, n);
            vel::ChunkMatches matches;
            matches.clear();
            for (std::uint32_t pos = 0; pos < n; ++pos) {
                finder.find(pos, p.max_match, matches.list);
                matches.end_position();
            }
            std::uint64_t bits = 0;
            if (method == 1) {
                vel::M1CostModel model = vel::M1CostModel::guess();
                vel::parse_chunk_m1(matches, n, n, model, &bits);
            } else {
                vel::parse_chunk_m2(matches, n, n, &bits);
                bits += vel::chunk_end_bits_m2();
            }
            bits += 2;
            const vel::MemoryPackResult packed = vel::pack_memory(in, p, n * 2 + 100);
            const std::uint64_t stream_bits = std::uint64_t{packed.packed_size - 18} * 8;
            const int container = method == 1 ? 16 : 8;
            EXPECT_GE(stream_bits, bits) << "method " << method << ", " << n << " bytes";
            EXPECT_LT(stream_bits, bits + container) << "method " << method << ", " << n << " bytes";
        }
    }
}

}  // namespace

namespace {

// Long runs of a few byte values: the best parse's bounded search misses far
// matches there that the quick finder's run tables find.
Bytes long_runs_of_few_values(std::size_t size) {
    std::uint32_t seed = 7;
    Bytes b;
    while (b.size() < size) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t run = 1 + (seed >> 8) % 3000;
        seed = seed * 1103515245u + 12345u;
        b.insert(b.end(), run, static_cast<std::uint8_t>((seed >> 16) % 4));
    }
    b.resize(size);
    return b;
}

std::uint32_t packed_size_with(const Bytes& input, const PackParams& params, const vel::ScannerFactory& scanner) {
    vel::MemoryStream source(input), dest, items;
    return vel::pack_block_with(source, dest, items, static_cast<std::uint32_t>(input.size()),
                                static_cast<std::uint32_t>(input.size()), params, scanner)
        .packed_size;
}

}  // namespace

// Where the best parse alone comes out longer, the quick parse takes the
// block's place, in memory and in a file alike, and the block unpacks.
TEST(CodecBest, TheQuickParseStandsInWhereItIsShorter) {
    const Bytes input = long_runs_of_few_values(1 << 19);
    const PackParams best = best_params(2);
    const std::uint32_t best_alone = packed_size_with(input, best, vel::make_best_scanner);
    const std::uint32_t quick = packed_size_with(input, PackParams::for_method(2), vel::make_match_finder);
    ASSERT_GT(best_alone, quick) << "the input no longer shows the case";

    const vel::MemoryPackResult packed = vel::pack_memory(input, best);
    EXPECT_EQ(packed.packed_size, quick);
    EXPECT_EQ(packed.block.size(), quick);
    const vel::MemoryUnpackResult back = vel::unpack_memory(packed.block, vel::UnpackParams::matching(best));
    EXPECT_EQ(back.status, 0);
    EXPECT_TRUE(back.output == input);
}

// The same through the command, where the block is cut back in the packed file.
TEST(CodecBest, TheQuickParseStandsInThroughTheCommand) {
    const Bytes input = long_runs_of_few_values(1 << 19);
    vel::test::TempDir d;
    vel::test::write_file(d.file("QUICK.BIN"), input);
    vel::test::write_file(d.file("BEST.BIN"), input);
    ASSERT_EQ(vel::test::run_vel({"p", "-m2", "QUICK.BIN"}, d.path()).exit_code, 0);
    ASSERT_EQ(vel::test::run_vel({"p", "-m2", "-b", "BEST.BIN"}, d.path()).exit_code, 0);
    EXPECT_EQ(vel::test::read_file(d.file("BEST.BIN")), vel::test::read_file(d.file("QUICK.BIN")));
    ASSERT_EQ(vel::test::run_vel({"u", "BEST.BIN"}, d.path()).exit_code, 0);
    EXPECT_TRUE(vel::test::read_file(d.file("BEST.BIN")) == input);
}
