// Damaged streams whose packed CRC agrees (recomputed here, as anyone could
// forge it): the unpacker stops with status 6, never reads beyond what the
// stream holds, never copies from before its own output and never writes
// more than the header's unpacked length.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "codec/block_unpacker.hpp"
#include "codec/memory_codec.hpp"
#include "codec/packed_format.hpp"
#include "codec_unpack_fixtures.hpp"
#include "support/pack_corpus.hpp"
#include "io/stream.hpp"

namespace vel {
namespace {

using ufix::Bytes;
using ufix::M1Chunk;
using ufix::M2Code;

struct Damaged {
    std::string what;
    int method;
    std::uint32_t unpacked_length;
    std::uint16_t unpacked_crc;
    Bytes stream;
};

// The unpacked CRC is set to what the bytes the stream stands for would
// give, so that only the unpacker's own checks can refuse the block.
Damaged damaged(std::string what, int method, const Bytes& plain, Bytes stream) {
    return {std::move(what), method, static_cast<std::uint32_t>(plain.size()), ufix::crc_of(plain),
            std::move(stream)};
}

Damaged with_length(Damaged d, std::uint32_t unpacked_length, const Bytes& plain) {
    d.unpacked_length = unpacked_length;
    Bytes head(plain.begin(), plain.begin() + std::min<std::size_t>(plain.size(), unpacked_length));
    d.unpacked_crc = ufix::crc_of(head);
    return d;
}

Bytes dropped(Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
}

const Bytes kAB = ufix::bytes_of("AB");

std::vector<Damaged> method1_cases() {
    std::vector<Damaged> cases;
    // Good: "AB", a match of 38 at distance 2, a last run of 3.
    const std::vector<M1Chunk> good = {{{kAB, 2, 38}, {ufix::bytes_of("xyz")}}};
    const Bytes plain = ufix::m1_plain(good);
    const Bytes stream = ufix::m1_stream(good);

    cases.push_back(damaged("distance beyond the output", 1, ufix::bytes_of("ABAB"),
                            ufix::m1_stream({{{kAB, 3, 2}, {}}})));
    cases.push_back(damaged("a match before any output", 1, Bytes(2, 0),
                            ufix::m1_stream({{{{}, 1, 2}, {}}})));
    cases.push_back(with_length(damaged("", 1, plain, stream), 39, plain));
    cases.back().what = "a match longer than the unpacked length";
    cases.push_back(with_length(damaged("", 1, plain, stream), 41, plain));
    cases.back().what = "a literal run longer than the unpacked length";
    cases.push_back(with_length(damaged("", 1, plain, stream), 44, plain));
    cases.back().what = "more asked for than the stream holds";
    cases.push_back(damaged("the last literal cut off", 1, plain, dropped(stream, 1)));
    cases.push_back(damaged("the stream cut in the middle", 1, plain, dropped(stream, 8)));
    cases.push_back(damaged("an empty stream", 1, plain, {}));

    // Tables: no code for the run length; a code no entry matches.
    {
        ufix::BitWriterM1 w;
        w.bits(0, 2);
        w.bits(0, 5);  // run-length table: no codes
        w.bits(0, 5);
        w.bits(0, 5);
        w.bits(1, 16);
        w.bits(0xFFFF, 16);
        cases.push_back(damaged("an empty run-length table", 1, kAB, w.finish()));
    }
    {
        ufix::BitWriterM1 w;
        w.bits(0, 2);
        w.bits(1, 5);  // class 0 alone, length 2: code 00
        w.bits(2, 4);
        w.bits(0, 5);
        w.bits(0, 5);
        w.bits(1, 16);
        w.code(3, 2);  // 11: no entry agrees
        w.bits(0, 16);
        cases.push_back(damaged("a code that no entry matches", 1, kAB, w.finish()));
    }
    return cases;
}

// Each case twice: at the stream's end, and followed by more than the
// decoder's unchecked stretch needs, so that both of its paths meet it.
std::vector<Damaged> method2_cases() {
    std::vector<Damaged> cases;
    for (bool followed : {false, true}) {
        std::vector<M2Code> more;
        if (followed) {
            for (std::uint32_t i = 0; i < 3; ++i) more.push_back({M2Code::run, test::random_bytes(72, i)});
        }
        auto with_more = [&more](std::vector<M2Code> codes) {
            codes.insert(codes.end(), more.begin(), more.end());
            return codes;
        };
        const std::string where = followed ? ", followed" : ", at the end";
        const std::vector<M2Code> good = with_more({{M2Code::single, {'A'}},
                                                    {M2Code::single, {'B'}},
                                                    {M2Code::match, {}, 38, 2},
                                                    {M2Code::run, ufix::bytes_of("twelve bytes")}});
        const Bytes plain = ufix::m2_plain(good);
        const Bytes stream = ufix::m2_stream(good);
        const std::uint32_t length = static_cast<std::uint32_t>(plain.size());

        cases.push_back(damaged("distance beyond the output" + where, 2, ufix::bytes_of("ABAB"),
                                ufix::m2_stream(with_more({{M2Code::single, {'A'}},
                                                           {M2Code::single, {'B'}},
                                                           {M2Code::match, {}, 2, 3}}))));
        cases.push_back(damaged("a match before any output" + where, 2, Bytes(3, 0),
                                ufix::m2_stream(with_more({{M2Code::match, {}, 3, 1}}))));
        cases.push_back(damaged("a far distance before the output" + where, 2, Bytes(300, 'A'),
                                ufix::m2_stream(with_more({{M2Code::single, {'A'}},
                                                           {M2Code::match, {}, 255, 4096}}))));
        cases.push_back(with_length(damaged("", 2, plain, stream), 20, plain));
        cases.back().what = "a match longer than the unpacked length" + where;
        cases.push_back(with_length(damaged("", 2, plain, stream), 45, plain));
        cases.back().what = "a literal run longer than the unpacked length" + where;
        cases.push_back(with_length(damaged("", 2, plain, stream), length + 1, plain));
        cases.back().what = "more asked for than the stream holds" + where;
        cases.push_back(damaged("the last literal cut off" + where, 2, plain, dropped(stream, 3)));
        cases.push_back(damaged("the stream cut in the middle" + where, 2, plain, dropped(stream, 14)));
    }
    cases.push_back(damaged("an empty stream", 2, kAB, {}));
    return cases;
}

TEST(CodecUnpackDamaged, DamagedStreamsStopWithStatusSix) {
    std::vector<Damaged> cases = method1_cases();
    for (Damaged& d : method2_cases()) cases.push_back(std::move(d));
    for (const Damaged& d : cases) {
        SCOPED_TRACE(testing::Message() << "method " << d.method << ": " << d.what);
        Bytes block = ufix::packed_block(d.method, d.unpacked_length, d.unpacked_crc, d.stream);
        block.insert(block.end(), 64, 0xA5);  // what follows the block must not be read as its own
        MemoryStream source(block);
        MemoryStream dest;
        UnpackResult r = unpack_block(source, dest, UnpackParams{});
        EXPECT_EQ(r.status, ST_UNPACKED_CRC);
        EXPECT_LE(dest.contents().size(), d.unpacked_length);
        EXPECT_EQ(source.tell(), block.size() - 64);
    }
}

// Method 2 tests the unpacked length before every code: a stream that goes
// on behind the code that completes it is good, and is not read further.
TEST(CodecUnpackDamaged, MethodTwoEndsAtTheCodeThatCompletesTheLength) {
    for (std::uint32_t followed : {0u, 3u}) {
        std::vector<M2Code> codes;
        for (char c : std::string("singles")) codes.push_back({M2Code::single, {static_cast<std::uint8_t>(c)}});
        for (std::uint32_t i = 0; i < followed; ++i) codes.push_back({M2Code::run, test::random_bytes(72, i)});
        Bytes plain = ufix::m2_plain(codes);
        Bytes head(plain.begin(), plain.begin() + 3);
        MemoryUnpackResult r =
            unpack_memory(ufix::packed_block(2, 3, ufix::crc_of(head), ufix::m2_stream(codes)), UnpackParams{});
        EXPECT_EQ(r.status, ST_OK);
        EXPECT_EQ(r.output, head);
    }
}

TEST(CodecUnpackDamaged, UndamagedControlsOfTheCasesAreGood) {
    // The streams the cases above were cut from, whole.
    const std::vector<M1Chunk> good1 = {{{kAB, 2, 38}, {ufix::bytes_of("xyz")}}};
    const std::vector<M2Code> good2 = {{M2Code::single, {'A'}},
                                       {M2Code::single, {'B'}},
                                       {M2Code::match, {}, 38, 2},
                                       {M2Code::run, ufix::bytes_of("twelve bytes")}};
    for (const auto& [method, plain, stream] :
         {std::tuple{1, ufix::m1_plain(good1), ufix::m1_stream(good1)},
          std::tuple{2, ufix::m2_plain(good2), ufix::m2_stream(good2)}}) {
        MemoryStream source(ufix::packed_block_for(method, plain, stream));
        MemoryStream dest;
        EXPECT_EQ(unpack_block(source, dest, UnpackParams{}).status, ST_OK);
        EXPECT_EQ(dest.contents(), plain);
    }
}

// The last bit word written whole, with bits in its high byte that the
// stream uses, all of them 0: cut that byte off and the zeros that stand
// beyond the end would decode to the same bytes; the unpacker must still
// refuse the block.
TEST(CodecUnpackDamaged, BitsTakenFromBeyondTheStreamAreRefused) {
    bool tried = false;
    for (unsigned extra = 0; extra < 16 && !tried; ++extra) {
        // "A", then zero-valued codes: matches of 2 at distance 1, a last run of 0.
        M1Chunk chunk = {{ufix::bytes_of("A"), 1, 2}};
        for (unsigned i = 0; i < extra; ++i) chunk.push_back({{}, 1, 2});
        chunk.push_back({});
        int open_bits = 0;
        Bytes stream = ufix::m1_stream({chunk}, 0, false, &open_bits);
        if (open_bits <= 8 || stream.back() != 0) continue;
        tried = true;
        Bytes plain = ufix::m1_plain({chunk});
        MemoryUnpackResult whole = unpack_memory(ufix::packed_block_for(1, plain, stream), UnpackParams{});
        EXPECT_EQ(whole.status, ST_OK);
        EXPECT_EQ(whole.output, plain);
        MemoryUnpackResult cut =
            unpack_memory(ufix::packed_block_for(1, plain, dropped(stream, 1)), UnpackParams{});
        EXPECT_EQ(cut.status, ST_UNPACKED_CRC);
    }
    EXPECT_TRUE(tried) << "no stream ended in a whole word";
}

// Lengths that over-fill the code space give clashing codes; the entry that
// comes first in index order wins, as going through the entries in order
// gives. Lengths 2, 1, 1 give class 1 the code 0, class 2 the code 1 and
// class 0 the code 00, which comes first.
TEST(CodecUnpackDamaged, OverfullTablesDecodeByTheFirstAgreeingEntry) {
    ufix::BitWriterM1 w;
    w.bits(0, 2);
    w.bits(3, 5);
    w.bits(2, 4);
    w.bits(1, 4);
    w.bits(1, 4);
    ufix::flat_table(w);
    ufix::flat_table(w);
    w.bits(2, 16);
    w.code(1, 1);  // class 2 ...
    w.bits(0, 1);  // ... value 2
    w.raw('A');
    w.raw('B');
    ufix::flat_value(w, 2 - 1);
    ufix::flat_value(w, 2 - 2);
    w.code(0, 2);  // 00: class 0, not class 1 (code 0)
    Bytes plain = ufix::bytes_of("ABAB");
    MemoryUnpackResult r = unpack_memory(ufix::packed_block_for(1, plain, w.finish()), UnpackParams{});
    EXPECT_EQ(r.status, ST_OK);
    EXPECT_EQ(r.output, plain);
}

TEST(CodecUnpackDamaged, TableCountAboveSixteenReadsAsSixteen) {
    ufix::BitWriterM1 w;
    w.bits(0, 2);
    w.bits(31, 5);
    for (int i = 0; i < 16; ++i) w.bits(4, 4);
    ufix::flat_table(w);
    ufix::flat_table(w);
    w.bits(1, 16);
    ufix::flat_value(w, 2);
    w.raw('O');
    w.raw('K');
    Bytes plain = ufix::bytes_of("OK");
    MemoryUnpackResult r = unpack_memory(ufix::packed_block_for(1, plain, w.finish()), UnpackParams{});
    EXPECT_EQ(r.status, ST_OK);
    EXPECT_EQ(r.output, plain);
}

}  // namespace
}  // namespace vel
