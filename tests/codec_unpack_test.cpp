// The block unpacker on good blocks: the worked examples byte for byte,
// stored blocks, the key rules, method value 3, where the source is left,
// the slot form, and the header search.
#include <gtest/gtest.h>

#include <memory>

#include "cli/codec_settings.hpp"
#include "cli/codec_settings.hpp"
#include "cli/run_settings.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/memory_codec.hpp"
#include "codec/method2_decoder.hpp"
#include "codec/packed_format.hpp"
#include "codec_unpack_fixtures.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "cli/run_slots.hpp"
#include "targets/stub_library.hpp"

namespace vel {
namespace {

using ufix::Bytes;

Bytes ab20() {
    Bytes b;
    for (int i = 0; i < 20; ++i) {
        b.push_back('A');
        b.push_back('B');
    }
    return b;
}

// The two worked examples: the 40 bytes "AB" x 20, no key.
const Bytes kExample2 = {'Q', 'Z', 'V', 0x02, 0, 0, 0, 0x28, 0, 0, 0, 0x07, 0x32, 0x38, 0xBF, 0x0F, 0x02, 0x01,
                         0x0F, 0x41, 0x42, 0x1E, 0x78, 0x01, 0x00};
const Bytes kExample1 = {'Q', 'Z', 'V', 0x01, 0, 0, 0, 0x28, 0, 0, 0, 0x0E, 0x32, 0x38, 0x37, 0xEE, 0x00, 0x01,
                         0x8C, 0x80, 0x10, 0x10, 0x07, 0x00, 0x00, 0x20, 0x04, 0x00, 0x82, 0x00, 0x41, 0x42};

struct Unpacked {
    UnpackResult result;
    Bytes output;
    std::uint64_t source_pos;
};

Unpacked unpack(const Bytes& block, const UnpackParams& params = UnpackParams{}) {
    MemoryStream source(block);
    MemoryStream dest;
    UnpackResult r = unpack_block(source, dest, params);
    return {r, dest.contents(), source.tell()};
}

UnpackParams params_for(std::uint16_t file_type, std::uint16_t command, std::uint16_t key) {
    UnpackParams p = unpack_params_for(file_type, command);
    p.key = key;
    return p;
}

TEST(CodecUnpack, WorkedExamplesUnpackByteForByte) {
    for (const Bytes* block : {&kExample1, &kExample2}) {
        Unpacked u = unpack(*block);
        EXPECT_EQ(u.result.status, ST_OK);
        EXPECT_EQ(u.output, ab20());
        EXPECT_EQ(u.result.packed_size, block->size());
        EXPECT_EQ(u.result.method, (*block)[3]);
        EXPECT_EQ(u.source_pos, block->size());
    }
}

TEST(CodecUnpack, ShortMatchExampleOfMethodTwo) {
    // Flags 0 0; 0 + 0x41; 0 + 0x42; 1 1 0 + 0x01: a 2-byte match at distance 2.
    Bytes stream = {0x0C, 0x41, 0x42, 0x01};
    Bytes plain = {0x41, 0x42, 0x41, 0x42};
    Unpacked u = unpack(ufix::packed_block_for(2, plain, stream));
    EXPECT_EQ(u.result.status, ST_OK);
    EXPECT_EQ(u.output, plain);
}

TEST(CodecUnpack, OnlyTheLowTwoBitsOfTheMethodByteCount) {
    Bytes block = kExample1;
    block[3] = 0xFD;
    Unpacked u = unpack(block);
    EXPECT_EQ(u.result.status, ST_OK);
    EXPECT_EQ(u.result.method, 1);
    EXPECT_EQ(u.output, ab20());
}

TEST(CodecUnpack, StoredBlocksCopyTheirBytesAndIgnoreWhatFollows) {
    for (const Bytes& data : {Bytes{}, ufix::bytes_of("stored, never scrambled")}) {
        Bytes block = ufix::stored_block(data);
        std::size_t block_size = block.size();
        block.insert(block.end(), {'Q', 'Z', 'V', 1, 0xFF});  // trailing bytes
        // A key given, any file type: a stored block has no key.
        Unpacked u = unpack(block, params_for(TYPE_PC, CMD_UNPACK, 0x1234));
        EXPECT_EQ(u.result.status, ST_OK);
        EXPECT_EQ(u.result.method, 0);
        EXPECT_EQ(u.output, data);
        EXPECT_EQ(u.result.packed_size, data.size());
        EXPECT_EQ(u.source_pos, block_size);
    }
}

// ---- keys ----------------------------------------------------------------------

constexpr std::uint16_t kKey = 0x5AC3;
constexpr std::uint16_t kOtherKey = 0x1111;

// "ABCDABCDDDDxyz" in method 1: a run of 4 and a match, a run of 0 (which
// leaves the key alone) and a match, and a last run of 3.
Bytes keyed_m1_stream(bool keyed, bool store_key, const Bytes& plain) {
    ufix::BitWriterM1 w;
    std::uint16_t k = keyed ? kKey : 0;
    w.bits(0, 1);
    w.bits(keyed ? 1 : 0, 1);
    if (keyed && store_key) w.bits(kKey, 16);
    ufix::flat_table(w);
    ufix::flat_table(w);
    ufix::flat_table(w);
    w.bits(3, 16);
    ufix::flat_value(w, 4);
    for (int i = 0; i < 4; ++i) w.raw(static_cast<std::uint8_t>(plain[i] ^ k));
    k = ufix::rotr16(k);
    ufix::flat_value(w, 4 - 1);
    ufix::flat_value(w, 4 - 2);
    ufix::flat_value(w, 0);
    ufix::flat_value(w, 1 - 1);
    ufix::flat_value(w, 3 - 2);
    ufix::flat_value(w, 3);
    for (int i = 11; i < 14; ++i) w.raw(static_cast<std::uint8_t>(plain[i] ^ k));
    return w.finish();
}

// The same bytes in method 2: single literals, each turning the key, and a
// match in the middle.
Bytes keyed_m2_stream(bool keyed, bool store_key, const Bytes& plain) {
    ufix::BitWriterM2 w;
    std::uint16_t k = keyed ? kKey : 0;
    w.bits(0, 1);
    w.bits(keyed ? 1 : 0, 1);
    if (keyed && store_key) w.bits(kKey, 16);
    for (int i = 0; i < 4; ++i) {
        w.literal(static_cast<std::uint8_t>(plain[i] ^ k));
        k = ufix::rotr16(k);
    }
    w.match(4, 4);
    w.match(3, 1);
    for (int i = 11; i < 14; ++i) {
        w.literal(static_cast<std::uint8_t>(plain[i] ^ k));
        k = ufix::rotr16(k);
    }
    w.chunk_end(false);
    return w.finish();
}

TEST(CodecUnpack, KeyRules) {
    struct Case {
        bool keyed;
        std::uint16_t file_type;
        std::uint16_t command;
        std::uint16_t key;
        int status;
    };
    const Case cases[] = {
        // An executable's block carries its key: verify takes it when no key is given.
        {true, TYPE_PC, CMD_VERIFY, 0, ST_OK},
        {true, TYPE_PC, CMD_VERIFY, kKey, ST_OK},
        {true, TYPE_PC, CMD_VERIFY, kOtherKey, ST_WRONG_KEY},
        {true, TYPE_AMIGA, CMD_UNPACK, 0, ST_KEY_REQUIRED},
        {true, TYPE_PC, CMD_UNPACK, kOtherKey, ST_WRONG_KEY},
        {true, TYPE_ST, CMD_UNPACK, kKey, ST_OK},
        {true, TYPE_PC, CMD_EXTRACT, 0, ST_KEY_REQUIRED},
        // A DATA block carries none: the key is taken on trust.
        {true, TYPE_DATA, CMD_UNPACK, 0, ST_KEY_REQUIRED},
        {true, TYPE_DATA, CMD_VERIFY, 0, ST_KEY_REQUIRED},
        {true, TYPE_DATA, CMD_UNPACK, kOtherKey, ST_UNPACKED_CRC},
        {true, TYPE_DATA, CMD_VERIFY, kKey, ST_OK},
        // Key flag 0: whatever key is given is passed over.
        {false, TYPE_DATA, CMD_UNPACK, kOtherKey, ST_OK},
        {false, TYPE_PC, CMD_UNPACK, kOtherKey, ST_OK},
        {false, TYPE_PC, CMD_VERIFY, 0, ST_OK},
    };
    const Bytes plain = ufix::bytes_of("ABCDABCDDDDxyz");
    for (int method : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "method " << method << " type " << c.file_type << " command "
                                            << c.command << " key " << c.key);
            bool store_key = c.keyed && c.file_type != TYPE_DATA;
            Bytes stream = method == 1 ? keyed_m1_stream(c.keyed, store_key, plain)
                                       : keyed_m2_stream(c.keyed, store_key, plain);
            Bytes block = ufix::packed_block_for(method, plain, stream);
            Unpacked u = unpack(block, params_for(c.file_type, c.command, c.key));
            EXPECT_EQ(u.result.status, c.status);
            EXPECT_EQ(u.source_pos, block.size());
            EXPECT_EQ(u.result.packed_size, block.size());
            if (c.status == ST_OK) {
                EXPECT_EQ(u.output, plain);
            }
            // A key problem writes nothing; wrong data is written out whole.
            if (c.status == ST_KEY_REQUIRED || c.status == ST_WRONG_KEY) {
                EXPECT_TRUE(u.output.empty());
            }
            if (c.status == ST_UNPACKED_CRC) {
                EXPECT_EQ(u.output.size(), plain.size());
                EXPECT_NE(u.output, plain);
            }
        }
    }
}

TEST(CodecUnpack, MethodTwoKeyTurnsPerSingleLiteralAndOncePerRun) {
    const Bytes plain = ufix::bytes_of("twelve bytes");
    // The same twelve bytes as one run (one turn of the key) ...
    Bytes run;
    for (std::uint8_t b : plain) run.push_back(static_cast<std::uint8_t>(b ^ kKey));
    ufix::BitWriterM2 as_run;
    as_run.bits(1, 2);
    as_run.run(run);
    // ... and as twelve single literals (twelve turns).
    ufix::BitWriterM2 as_singles;
    as_singles.bits(1, 2);
    std::uint16_t k = kKey;
    Bytes singles;
    for (std::uint8_t b : plain) {
        singles.push_back(static_cast<std::uint8_t>(b ^ k));
        as_singles.literal(singles.back());
        k = ufix::rotr16(k);
    }
    EXPECT_NE(run, singles);
    UnpackParams p = params_for(TYPE_DATA, CMD_UNPACK, kKey);
    EXPECT_EQ(unpack(ufix::packed_block_for(2, plain, as_run.finish()), p).output, plain);
    EXPECT_EQ(unpack(ufix::packed_block_for(2, plain, as_singles.finish()), p).output, plain);

    // Each grouping decodes back only by itself.
    ufix::BitWriterM2 run_bytes_as_singles;
    run_bytes_as_singles.bits(1, 2);
    for (std::uint8_t b : run) run_bytes_as_singles.literal(b);
    Unpacked u = unpack(ufix::packed_block_for(2, plain, run_bytes_as_singles.finish()), p);
    EXPECT_EQ(u.result.status, ST_UNPACKED_CRC);
    EXPECT_NE(u.output, plain);
}

// The method-2 reader's rules for lengths and distance high parts against
// the format's code tables, for every code.
TEST(CodecUnpack, MethodTwoLengthAndDistanceCodesFollowTheTables) {
    for (unsigned h = 0; h < 16; ++h) {
        for (unsigned low : {0x00u, 0xFFu}) {
            unsigned dist = h * 256 + low + 1;
            ufix::BitWriterM2 w;
            w.distance(dist);
            w.bits(0x5, 3);  // what follows must stay unread
            Bytes stream = w.finish();
            MemoryStream source(stream);
            MemoryStream dest;
            UnpackState st(source, dest, static_cast<std::uint32_t>(stream.size()), 0, 0);
            EXPECT_EQ(read_distance_m2(st), dist);
            EXPECT_EQ(st.get_bits_m2(3), 0x5u) << "distance " << dist;
            EXPECT_FALSE(st.damaged);
        }
    }
    for (unsigned len = 4; len <= 9; ++len) {
        ufix::BitWriterM2 w;
        if (len == 9) {
            w.run(Bytes(12, 0));
        } else {
            w.match(len, 1);
        }
        Bytes stream = w.finish();
        MemoryStream source(stream);
        MemoryStream dest;
        UnpackState st(source, dest, static_cast<std::uint32_t>(stream.size()), 0, 0);
        EXPECT_EQ(st.get_bits_m2(2), 2u);  // 1 0
        EXPECT_EQ(read_length_m2(st), len);
    }
}

// ---- method value 3 --------------------------------------------------------------

TEST(CodecUnpack, MethodThreeDecodesNothingAndRestsOnTheUnpackedCrc) {
    struct Case {
        int method_byte;
        std::uint16_t unpacked_crc;
        Bytes stream;
        int status;
    };
    const Case cases[] = {
        {3, 0, {0x00, 0x00, 0x00}, ST_OK},
        {0x07, 0, {}, ST_OK},
        {3, 0x1234, {0x00, 0x00}, ST_UNPACKED_CRC},
        // Its flags are read all the same: a key flag without a key.
        {3, 0, {0x02, 0x00}, ST_KEY_REQUIRED},
    };
    for (const Case& c : cases) {
        Bytes block = ufix::packed_block(c.method_byte, 100, c.unpacked_crc, c.stream);
        Unpacked u = unpack(block);
        EXPECT_EQ(u.result.status, c.status);
        EXPECT_EQ(u.result.method, 3);
        EXPECT_TRUE(u.output.empty());
        EXPECT_EQ(u.source_pos, block.size());
        EXPECT_EQ(u.result.packed_size, block.size());
    }
}

// ---- where the source is left ------------------------------------------------------

TEST(CodecUnpack, SourceStandsPastEachBlockSoTheNextCanFollow) {
    Bytes keyed = ufix::packed_block_for(2, ufix::bytes_of("ABCDABCDDDDxyz"),
                                         keyed_m2_stream(true, false, ufix::bytes_of("ABCDABCDDDDxyz")));
    Bytes bad_data = kExample1;
    bad_data[12] ^= 1;  // unpacked CRC
    Bytes bad_stream = kExample2;
    bad_stream[20] ^= 0x40;  // a literal, so the packed CRC fails
    Bytes stored = ufix::stored_block(ufix::bytes_of("xyz"));

    struct Step {
        const Bytes* block;
        int status;
        std::uint32_t packed_size;
        std::uint64_t advance;
    };
    const Step steps[] = {
        {&kExample2, ST_OK, 25, 25},
        {&keyed, ST_KEY_REQUIRED, static_cast<std::uint32_t>(keyed.size()), keyed.size()},
        {&bad_data, ST_UNPACKED_CRC, 32, 32},
        {&stored, ST_OK, 3, 11},
        // A damaged stream leaves the source just past its header.
        {&bad_stream, ST_PACKED_CRC, 7, 18},
    };
    Bytes all;
    for (const Step& s : steps) all.insert(all.end(), s.block->begin(), s.block->end());
    MemoryStream source(all);
    std::uint64_t pos = 0;
    for (const Step& s : steps) {
        MemoryStream dest;
        UnpackResult r = unpack_block(source, dest, UnpackParams{});
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.packed_size, s.packed_size);
        pos += s.advance;
        EXPECT_EQ(source.tell(), pos);
        if (s.status == ST_PACKED_CRC) {
            EXPECT_TRUE(dest.contents().empty());
            break;
        }
        source.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    }
}

TEST(CodecUnpack, SourceShorterThanItsPackedLengthIsFatal) {
    Bytes block = kExample1;
    block.resize(block.size() - 1);
    try {
        unpack(block);
        FAIL() << "no fatal error";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.code, ERR_CANT_READ);
    }
}

TEST(CodecUnpack, MemoryFormMatchesTheStreamForm) {
    MemoryUnpackResult r = unpack_memory(kExample1, UnpackParams{});
    EXPECT_EQ(r.status, ST_OK);
    EXPECT_EQ(r.output, ab20());
    EXPECT_EQ(r.packed_size, kExample1.size());
}

// The program's own stub library is a method-2 block: it unpacks to its
// stated length and CRC, and to what the in-memory depacker makes of it.
TEST(CodecUnpack, StubLibraryBlockUnpacks) {
    Bytes block(kStubLibrary, kStubLibrary + kStubLibrarySize);
    ASSERT_GE(block.size(), 18u);
    ASSERT_EQ(block[3] & 3, 2);
    std::uint32_t length = static_cast<std::uint32_t>(block[4]) << 24 | block[5] << 16 | block[6] << 8 | block[7];
    MemoryUnpackResult r = unpack_memory(block, UnpackParams{});
    EXPECT_EQ(r.status, ST_OK);
    ASSERT_EQ(r.output.size(), length);
    Bytes other(length);
    std::size_t produced = 0;
    bool clean = false;
    unpack_in_memory(block.data(), block.size(), other.data(), other.size(), &produced, &clean);
    EXPECT_TRUE(clean);
    EXPECT_EQ(produced, length);
    EXPECT_TRUE(r.output == other);
}

// ---- the header search -------------------------------------------------------------

TEST(CodecUnpack, FindPackedHeader) {
    struct Case {
        std::size_t length;
        std::size_t magic_at;  // where "QZV" is put; npos for nowhere
        std::uint32_t result;
        std::size_t pos;  // where the stream is left when found
    };
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    const Case cases[] = {
        {3, none, 0, 0},          // shorter than 4: nothing is read
        {2000, 0, 1024, 0},       // at the start
        {2000, 6, 1018, 6},       // an even distance
        {2000, 5, 0, 0},          // an odd distance is never looked at
        {2000, 1022, 2, 1022},    // the last place of the span
        {2000, 1024, 0, 0},       // just beyond the span
        {31, 24, 4, 24},          // a short stream: its length rounded down to 4
        {31, 28, 0, 0},           // ... beyond which nothing is found
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " magic at " << c.magic_at);
        Bytes data(c.length, 'Q');  // "QQ..." never holds "QZ"
        if (c.magic_at != none) {
            data[c.magic_at] = 'Q';
            data[c.magic_at + 1] = 'Z';
            data[c.magic_at + 2] = 'V';
        }
        MemoryStream s(data);
        EXPECT_EQ(find_packed_header(s), c.result);
        if (c.result != 0) {
            EXPECT_EQ(s.tell(), c.pos);
        }
        if (c.length < 4) {
            EXPECT_EQ(s.tell(), 0u);
        }
    }
}

TEST(CodecUnpack, FindPackedHeaderGoesOnTwoBytesAfterAFalseStart) {
    // "QZ" then "QZV": the 4-byte test at 0 fails, the search goes on at 2.
    Bytes data = ufix::bytes_of("QZQZV...........");
    MemoryStream s(data);
    EXPECT_EQ(find_packed_header(s), 14u);
    EXPECT_EQ(s.tell(), 2u);
}

TEST(CodecUnpack, FindPackedHeaderReadingPastTheEndIsFatal) {
    // Length 5, span 4: "QZ" at 2 needs bytes 4 and 5 to finish its test.
    Bytes data = ufix::bytes_of("..QZV");
    MemoryStream s(data);
    EXPECT_THROW(find_packed_header(s), FatalError);
}

}  // namespace
}  // namespace vel
