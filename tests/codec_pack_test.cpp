// The block packer, both coders and the Huffman length construction, held to
// the worked examples of the packed format byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/codec_settings.hpp"
#include "cli/progress_figure.hpp"
#include "cli/run_settings.hpp"
#include "codec/block_packer.hpp"
#include "codec/crc16.hpp"
#include "codec/huffman_codes.hpp"
#include "codec/memory_codec.hpp"
#include "codec/method1_encoder.hpp"
#include "codec/method2_encoder.hpp"
#include "io/stream.hpp"
#include "cli/run_slots.hpp"
#include "support/capture_stdout.hpp"
#include "support/pack_corpus.hpp"

namespace {

using vel::PackParams;
using vel::test::Bytes;

// Forty bytes, 0x28 in the headers below. After the first "AB" the other 38 bytes repeat at
// distance 2, so the input packs as two literals and one overlapping match.
Bytes ab_times_20() {
    Bytes b;
    for (int i = 0; i < 20; ++i) {
        b.push_back('A');
        b.push_back('B');
    }
    return b;
}

// The first 18 bytes are the header. The tests below find the plain length at 4, the stream length
// at 8, the CRC of the plain data at 12, the CRC of the stream at 14, the leeway at 16 and the
// chunk count at 17, numbers high byte first. The block must hold at least 18 bytes, since neither
// helper checks.
Bytes header_of(const Bytes& block) { return Bytes(block.begin(), block.begin() + 18); }
Bytes stream_of(const Bytes& block) { return Bytes(block.begin() + 18, block.end()); }

// Reads four bytes high byte first without a bounds check, so at + 3 must lie inside the block.
// Bytes 0, 0, 0, 0x28 give 40.
std::uint32_t long_at(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t word_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// ---- the worked examples ----

TEST(PackWorkedExample, Method2AbTwentyTimes) {
    // The stream can be traced by hand. 0x0F is two zero flags, two zero bits for single literals
    // and 1111 for a long match; 0x41 and 0x42 are the literals; 0x1E is 38 - 8, the match length.
    // 0x78 holds a zero high distance part, then the end code 1111 and a final 0. 0x01 is distance
    // 2 less one, and 0x00 is the length byte that marks the end.
    auto r = vel::pack_memory(ab_times_20(), PackParams::for_method(2));
    EXPECT_EQ(header_of(r.block), (Bytes{'Q', 'Z', 'V', 2, 0, 0, 0, 0x28, 0, 0, 0, 7, 0x32, 0x38, 0xBF, 0x0F, 2, 1}));
    EXPECT_EQ(stream_of(r.block), (Bytes{0x0F, 0x41, 0x42, 0x1E, 0x78, 0x01, 0x00}));
    EXPECT_EQ(r.packed_size, 25u);
    EXPECT_EQ(r.leeway, 2u);
}

TEST(PackWorkedExample, Method1AbTwentyTimes) {
    // The same items take 14 stream bytes here, so 18 + 14 makes 32. Both literals stand together
    // at the end, after the coded bits, and stay readable as 0x41 0x42.
    auto r = vel::pack_memory(ab_times_20(), PackParams::for_method(1));
    EXPECT_EQ(header_of(r.block), (Bytes{'Q', 'Z', 'V', 1, 0, 0, 0, 0x28, 0, 0, 0, 0x0E, 0x32, 0x38, 0x37, 0xEE, 0, 1}));
    EXPECT_EQ(stream_of(r.block),
              (Bytes{0x8C, 0x80, 0x10, 0x10, 0x07, 0x00, 0x00, 0x20, 0x04, 0x00, 0x82, 0x00, 0x41, 0x42}));
    EXPECT_EQ(r.packed_size, 32u);
    EXPECT_EQ(r.leeway, 0u);
}


// ---- items as the match finder hands them to the coder ----

struct Item {
    // Literals sent before the match. A chunk that ends in a match still closes with an item,
    // whose run is then 0.
    std::uint32_t run;
    std::uint32_t length;  // 0 for a chunk's last item
    std::uint32_t distance;
    bool operator==(const Item&) const = default;
};
using Chunk = std::vector<Item>;

// Runs a scanner and notes every chunk's items on the way to the coder.
class RecordingScanner final : public vel::ChunkScanner {
public:
    // Takes over the inner scanner but keeps references to the items stream and the output list,
    // which must both outlive it.
    RecordingScanner(std::unique_ptr<vel::ChunkScanner> inner, vel::Stream& items, std::vector<Chunk>& out)
        : inner_(std::move(inner)), items_(items), out_(out) {}
    // Lets the real finder write its items, then reads them back in the coder's place. A non-final
    // item is three words: run, length - 2 and distance - 1, so a stored 36 means length 38. A
    // chunk's last item is a run alone, which is why the loop must know the count before it reads;
    // reading a length there would run past the items.
    std::uint32_t scan_chunk(std::uint32_t coded_length, vel::CodeTable* tables) override {
        std::uint32_t n = inner_->scan_chunk(coded_length, tables);
        Chunk c;
        for (std::uint32_t i = 0; i < n; ++i) {
            Item it{vel::read_word_be(items_), 0, 0};
            if (i + 1 < n) {
                it.length = vel::read_word_be(items_) + 2u;
                it.distance = vel::read_word_be(items_) + 1u;
            }
            c.push_back(it);
        }
        // Reading has moved the position on; without this rewind the coder would not see the items
        // from their beginning.
        items_.seek(0, vel::SeekFrom::start);
        out_.push_back(c);
        return n;
    }

private:
    std::unique_ptr<vel::ChunkScanner> inner_;
    vel::Stream& items_;
    std::vector<Chunk>& out_;
};

// The chunks are kept beside the block so that tests can check the finder's decisions without
// decoding the packed bits.
struct Recorded {
    Bytes block;
    std::vector<Chunk> chunks;
};

// Packs through pack_block_with, with a factory that wraps the ordinary match finder in a
// recorder. The limit of twice the input plus 100 leaves room for input that grows, so the block
// is not cut at the input's own length.
Recorded pack_recording(const Bytes& input, const PackParams& params) {
    vel::MemoryStream source(input);
    vel::MemoryStream dest;
    vel::MemoryStream items;
    Recorded rec;
    vel::pack_block_with(source, dest, items, static_cast<std::uint32_t>(input.size()),
                         static_cast<std::uint32_t>(input.size() * 2 + 100), params,
                         [&](const vel::ScanSetup& setup) -> std::unique_ptr<vel::ChunkScanner> {
                             // The recorder must share the stream named in the setup, because that
                             // is where the finder leaves its items and the coder looks for them.
                             return std::make_unique<RecordingScanner>(vel::make_match_finder(setup),
                                                                       *setup.items, rec.chunks);
                         });
    rec.block = dest.contents();
    return rec;
}

// Plain bytes a chunk stands for, literals and matches together. The items {1, 999, 1} and {0, 0,
// 0} cover 1000.
std::uint64_t covered(const Chunk& c) {
    std::uint64_t n = 0;
    for (const Item& it : c) n += it.run + it.length;
    return n;
}

// A coder fed with items of the test's choosing.
class FixedItems final : public vel::ChunkScanner {
public:
    // Keeps its own copy of the chunks, while the items stream stays the caller's and must outlive
    // it.
    FixedItems(vel::Stream& items, std::vector<Chunk> chunks) : items_(items), chunks_(std::move(chunks)) {}
    // Ignores the requested length and hands out the next prepared chunk, in the same stored form
    // the recorder reads. Asking for more chunks than were given throws from at(), so the packer's
    // total length has to match what the chunks cover.
    std::uint32_t scan_chunk(std::uint32_t, vel::CodeTable* tables) override {
        const Chunk& c = chunks_.at(next_++);
        items_.seek(0, vel::SeekFrom::start);
        for (std::size_t i = 0; i < c.size(); ++i) {
            // Run, length and distance each go to their own table as well as to the stream, since
            // a coder may build its codes from the tables before it reads the items.
            vel::record_value(static_cast<std::uint16_t>(c[i].run), tables[vel::RUN_TABLE], items_);
            if (i + 1 < c.size()) {
                vel::record_value(static_cast<std::uint16_t>(c[i].length - 2), tables[vel::LENGTH_TABLE], items_);
                vel::record_value(static_cast<std::uint16_t>(c[i].distance - 1), tables[vel::DISTANCE_TABLE], items_);
            }
        }
        // The coder reads from the start. The returned count tells it where this chunk stops, as
        // bytes of a longer earlier chunk may still lie beyond.
        items_.seek(0, vel::SeekFrom::start);
        return static_cast<std::uint32_t>(c.size());
    }

private:
    vel::Stream& items_;
    std::vector<Chunk> chunks_;
    std::size_t next_ = 0;
};

// The packed stream a coder makes of the given items (the flags unkeyed,
// or keyed for DATA), however short the region.
Bytes pack_items(const std::vector<Chunk>& chunks, const PackParams& params) {
    // The source is exactly as long as the items claim, so the coder finishes with the last chunk.
    // Its bytes are all 0x5A, which makes literals easy to recognise. Matches need not be true of
    // this data: a distance of 0x124 can be coded over a source of only 8 bytes.
    std::uint64_t n = 0;
    for (const Chunk& c : chunks) n += covered(c);
    vel::MemoryStream source(Bytes(n, 0x5A));
    vel::MemoryStream dest;
    vel::MemoryStream items;
    vel::BlockPacker packer(source, dest, items, params);
    packer.total_length = static_cast<std::uint32_t>(n);
    // The highest possible limit keeps the stream from being cut.
    packer.stream_limit = 0xFFFFFFFFu;
    packer.key_state = params.key;
    // The two flags open the stream and must go in before the coder adds its first bits. The
    // second one tells whether a key is in use; the key itself is not written here, even for
    // params that would store it.
    packer.put_flag_bits(0, 1);
    packer.put_flag_bits(params.key != 0, 1);
    FixedItems fixed(items, chunks);
    if (params.method == 1)
        vel::pack_method1(packer, fixed);
    else
        vel::pack_method2(packer, fixed);
    // Bytes can still be held back in the packer when the coder returns; they must reach dest
    // before its contents are taken.
    packer.write_held_bytes();
    return dest.contents();
}

// ---- Huffman code lengths ----

// The code of a class as sent, most significant bit first.
std::string code_string(const vel::CodeEntry& e) {
    // The first bit to be sent sits in bit 0 of the stored code, so the walk goes upward from
    // there. A three-bit code sent as 100 is stored as binary 001.
    std::string s;
    for (int i = 0; i < e.length; ++i) s += ((e.code >> i) & 1) ? '1' : '0';
    return s;
}

// The lists may be shorter than a code table. Classes past the end of lengths are expected to have
// length 0, and those past the end of codes are not compared.
struct HuffmanCase {
    std::vector<std::uint32_t> counts;
    std::vector<int> lengths;
    std::vector<std::string> codes;  // empty: not checked
};

TEST(HuffmanLengths, CasesOfTheFormat) {
    std::vector<std::uint32_t> doubling;
    std::vector<int> doubling_lengths;
    for (int i = 0; i < 16; ++i) {
        doubling.push_back(1u << i);
        // With counts 1, 2, 4 and so on, the sum of all smaller counts is always one less than the
        // next count, so each merge adds a single class to the growing tree. The lengths run 15,
        // 15, 14 down to 1, the deepest tree sixteen classes can make.
        doubling_lengths.push_back(i == 0 ? 15 : 16 - i);
    }
    // The first case merges 5 + 9, 12 + 13, 14 + 16 and 25 + 30 before joining 45, which gives
    // lengths 4, 4, 3, 3, 3, 1. The third settles a tie: classes 0 and 2 merge first, and class 4
    // keeps the one-bit code. A sole used class still gets length 1, and an empty table gets no
    // codes at all.
    const HuffmanCase cases[] = {
        {{5, 9, 12, 13, 16, 45}, {4, 4, 3, 3, 3, 1}, {"1110", "1111", "100", "101", "110", "0"}},
        {{1, 1, 1, 1}, {2, 2, 2, 2}, {"00", "01", "10", "11"}},
        {{3, 0, 3, 0, 3}, {2, 0, 2, 0, 1}, {"10", "", "11", "", "0"}},
        {doubling, doubling_lengths, {}},
        {{0, 0, 7}, {0, 0, 1}, {"", "", "0"}},
        {{}, {}, {}},
    };
    for (const HuffmanCase& c : cases) {
        vel::CodeTable t;
        vel::clear_code_table(t);
        for (std::size_t i = 0; i < c.counts.size(); ++i) t.entry[i].count = c.counts[i];
        vel::build_code_lengths(t, vel::kCodeClasses);
        // Goes over the whole table, so a length left on an unused class fails too.
        for (int i = 0; i < vel::kCodeClasses; ++i) {
            int want = i < static_cast<int>(c.lengths.size()) ? c.lengths[i] : 0;
            EXPECT_EQ(t.entry[i].length, want) << "class " << i << " of a table of " << c.counts.size();
            if (i < static_cast<int>(c.codes.size())) {
                EXPECT_EQ(code_string(t.entry[i]), c.codes[i]) << "class " << i;
            }
        }
    }
}

TEST(HuffmanLengths, EqualCountsTakeTheLowestIndexFirst) {
    vel::CodeTable t;
    vel::clear_code_table(t);
    // The count 2 stands at classes 1, 3 and 5, so the tie must fall to 1 and then 3. Class 2 has
    // count 0, which means unused, and must be passed over although it is the smallest number.
    const std::uint32_t counts[] = {4, 2, 0, 2, 5, 2};
    for (int i = 0; i < 6; ++i) t.entry[i].count = counts[i];
    int s = -1, u = -1;
    ASSERT_TRUE(vel::find_two_smallest(t, vel::kCodeClasses, s, u));
    EXPECT_EQ(s, 1);
    EXPECT_EQ(u, 3);
    vel::clear_code_table(t);
    // With one class in use there is no pair to merge, and the false result is what ends the
    // building of a tree.
    t.entry[7].count = 1;
    EXPECT_FALSE(vel::find_two_smallest(t, vel::kCodeClasses, s, u));
}

TEST(HuffmanCodes, CanonicalAssignmentFromLengths) {
    vel::CodeTable t;
    vel::clear_code_table(t);
    // Codes are dealt by length first and class index second. Class 5, the sole two-bit class,
    // takes 00; the three-bit codes start at (0 + 1) * 2 = 2, or 010, and run to 110; the four-bit
    // ones start at (6 + 1) * 2 = 14, or 1110.
    const int lengths[] = {3, 3, 3, 3, 3, 2, 4, 4};
    for (int i = 0; i < 8; ++i) t.entry[i].length = static_cast<std::uint16_t>(lengths[i]);
    vel::assign_codes(t, vel::kCodeClasses);
    const char* want[] = {"010", "011", "100", "101", "110", "00", "1110", "1111"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(code_string(t.entry[i]), want[i]) << "class " << i;
    // Only the given number of bits is turned round: 0001 becomes 1000, and 01011 becomes 11010.
    EXPECT_EQ(vel::reverse_bits(0x1, 4), 0x8u);
    EXPECT_EQ(vel::reverse_bits(0xB, 5), 0x1Au);
}

// ---- method 2 literal grouping ----

// Reads a method-2 stream as the unpacker takes bits and raw bytes, as far
// as literals go: "S" for a single literal, "R<n>" for a run of n.
std::vector<std::string> literal_groups(const Bytes& stream, std::size_t literal_count, Bytes& raw) {
    // One position serves both the bit containers and the raw bytes, because the stream
    // interleaves them.
    std::size_t at = 0;
    int bits_left = 0;
    std::uint8_t container = 0;
    // Takes bits from the top of a container and fetches the next container only when a bit is
    // really needed. Fetching as soon as one runs empty would swallow a raw byte that comes before
    // the next container. A stream that ends too early throws from at().
    auto bit = [&]() {
        if (bits_left == 0) {
            container = stream.at(at++);
            bits_left = 8;
        }
        --bits_left;
        return (container >> bits_left) & 1;
    };
    auto bits = [&](int n) {
        unsigned v = 0;
        while (n-- > 0) v = v << 1 | static_cast<unsigned>(bit());
        return v;
    };
    std::vector<std::string> groups;
    bit();
    bit();  // the two flags
    while (raw.size() < literal_count) {
        // A 0 bit announces a single literal, whose byte is the next raw one, outside the bit
        // container.
        if (bit() == 0) {
            groups.push_back("S");
            raw.push_back(stream.at(at++));
            continue;
        }
        // After the leading 1, the bits 0111 mark a literal run. Anything else would be a match or
        // an end code, which this reader does not follow, so it notes "?" and stops, and the
        // comparison fails.
        if (bits(4) != 0x7) {
            groups.push_back("?");
            break;
        }
        // Four bits count in steps of four: 0 means 12 literals and 15 means 72, so other run
        // lengths must be made up with singles.
        unsigned n = 12 + 4 * bits(4);
        groups.push_back("R" + std::to_string(n));
        for (unsigned i = 0; i < n; ++i) raw.push_back(stream.at(at++));
    }
    return groups;
}

TEST(Method2Literals, RunsAreGroupedAsTheUnpackerReadsThem) {
    struct Case {
        std::uint32_t n;
        std::vector<std::string> groups;
    };
    std::vector<std::string> eleven(11, "S");
    // From 12 literals on, the remainder by four goes out first as singles, then runs of 72, then
    // what is left as one run if it reaches 12 and as singles if not. For 150 that is 2 singles,
    // two runs of 72 covering 144, and 4 singles.
    const Case cases[] = {
        {11, eleven},
        {12, {"R12"}},
        {13, {"S", "R12"}},
        {72, {"R72"}},
        {73, {"S", "R72"}},
        {76, {"R72", "S", "S", "S", "S"}},
        {80, {"R72", "S", "S", "S", "S", "S", "S", "S", "S"}},
        {84, {"R72", "R12"}},
        {150, {"S", "S", "R72", "R72", "S", "S", "S", "S"}},
    };
    for (const Case& c : cases) {
        Chunk one{Item{c.n, 0, 0}};
        Bytes stream = pack_items({one}, PackParams::for_method(2));
        Bytes raw;
        EXPECT_EQ(literal_groups(stream, c.n, raw), c.groups) << c.n << " literals";
        // The raw bytes are compared as well, since a correct grouping could still carry wrong or
        // misplaced bytes.
        EXPECT_EQ(raw, Bytes(c.n, 0x5A)) << c.n << " literals";
    }
}

TEST(Method2Literals, KeyMovesOncePerSingleLiteralAndOncePerRun) {
    // Twelve bytes as one run use one key byte; as singles they use twelve.
    PackParams keyed = PackParams::for_method(2, 0x8001);
    // All twelve bytes are changed by the same low key byte, 0x01, because the key stays put
    // within a run.
    Bytes as_run = pack_items({Chunk{Item{12, 0, 0}}}, keyed);
    Bytes raw;
    ASSERT_EQ(literal_groups(as_run, 12, raw), std::vector<std::string>{"R12"});
    EXPECT_EQ(raw, Bytes(12, 0x5A ^ 0x01));
    // Five literals are too few for a run, so they stay singles and the key rotates after each
    // one.
    Bytes as_singles = pack_items({Chunk{Item{5, 0, 0}}}, keyed);
    // The reader appends to raw and stops by its size. With the twelve earlier bytes still there
    // it would return at once without a group.
    raw.clear();
    ASSERT_EQ(literal_groups(as_singles, 5, raw).size(), 5u);
    // 0x8001 rotated right: 0xC000, 0x6000, 0x3000, 0x1800 (low bytes 0).
    EXPECT_EQ(raw, (Bytes{0x5A ^ 0x01, 0x5A, 0x5A, 0x5A, 0x5A}));
}

// ---- method 2 match codes ----

TEST(Method2Codes, MatchFormsAndChunkEnds) {
    struct Case {
        std::vector<Chunk> chunks;
        Bytes stream;
    };
    // A chunk's end is the long form 1111 with length byte 0, followed by one bit telling whether
    // another chunk comes. The first stream is therefore 00 for the flags, 10110, 110, 1111 and 0,
    // which fill 0x2D and 0xBC. The bytes 0x23, the low part of distance 0x124 less one, and 0x00
    // follow their containers.
    const Case cases[] = {
        // Length 8 has its own 5-bit code 10110; h = 1 is 110.
        {{Chunk{{0, 8, 0x124}, {0, 0, 0}}}, {0x2D, 0xBC, 0x23, 0x00}},
        // Length 9 takes the long form 1111 with length byte 1; h = 0 is 0.
        {{Chunk{{0, 9, 0x10}, {0, 0, 0}}}, {0x3D, 0x01, 0x0F, 0xE0, 0x00}},
        // Length 2 sends the distance in one byte after 110.
        {{Chunk{{0, 2, 256}, {0, 0, 0}}}, {0x37, 0xFF, 0x80, 0x00}},
        // Two chunks: the first end code is followed by 1, the last by 0.
        {{Chunk{{0, 3, 1}, {0, 0, 0}}, Chunk{{1, 0, 0}}}, {0x39, 0x00, 0xF7, 0x00, 0x5A, 0x80, 0x00}},
    };
    for (const Case& c : cases) EXPECT_EQ(pack_items(c.chunks, PackParams::for_method(2)), c.stream);
}


// ---- key handling ----

TEST(PackKey, DataBlocksCarryTheFlagButNotTheKey) {
    // Only the two literals and the flag differ from the unkeyed example; the match and end bytes
    // 0x1E, 0x78, 0x01, 0x00 are the same, as the key touches literals alone.
    auto m2 = vel::pack_memory(ab_times_20(), PackParams::for_method(2, 0x1234));
    // Flags 0 1; 'A' ^ 0x34; the key rotates to 0x091A before 'B'.
    EXPECT_EQ(stream_of(m2.block), (Bytes{0x4F, 0x75, 0x58, 0x1E, 0x78, 0x01, 0x00}));
    // The first byte goes from 0x8C to 0x8E: method 1 fills its words from the low end, so the
    // second flag is bit 1.
    auto m1 = vel::pack_memory(ab_times_20(), PackParams::for_method(1, 0x1234));
    // Method 1 rotates once per run: both literals use 0x34.
    EXPECT_EQ(stream_of(m1.block),
              (Bytes{0x8E, 0x80, 0x10, 0x10, 0x07, 0x00, 0x00, 0x20, 0x04, 0x00, 0x82, 0x00, 0x75, 0x76}));
    // The unpacked CRC is of the plain data whatever the key.
    EXPECT_EQ(word_at(m1.block, 12), 0x3238);
    EXPECT_EQ(word_at(m2.block, 12), 0x3238);
}

TEST(PackKey, OtherFileTypesStoreTheKeyAfterTheFlags) {
    auto m2 = vel::pack_memory(ab_times_20(), PackParams::for_method(2, 0x1234, vel::KeyPlace::stored));
    // The bits 01 and then 0x1234, high bit first, fill 0x44, 0x8D and the top two bits of 0x0F.
    // The unkeyed items follow from there, with the literals changed as before.
    EXPECT_EQ(stream_of(m2.block), (Bytes{0x44, 0x8D, 0x0F, 0x75, 0x58, 0x1E, 0x78, 0x01, 0x00}));
    // Method 1 sends it least significant bit first, from bit 2 of the first word.
    auto m1 = vel::pack_memory(ab_times_20(), PackParams::for_method(1, 0xB5C3, vel::KeyPlace::stored));
    Bytes s = stream_of(m1.block);
    ASSERT_GE(s.size(), 4u);
    // Joining the bytes low byte first puts the bits in sending order from bit 0, so the flags and
    // the key, which crosses from one word into the next, can be cut out with a shift.
    std::uint32_t bits = s[0] | s[1] << 8 | s[2] << 16 | s[3] << 24;
    // The value 2 is first flag 0 and second flag 1: keyed.
    EXPECT_EQ(bits & 3u, 2u);
    EXPECT_EQ((bits >> 2) & 0xFFFF, 0xB5C3u);
    // Without a key nothing is stored, whatever the type.
    auto plain = vel::pack_memory(ab_times_20(), PackParams::for_method(2, 0, vel::KeyPlace::stored));
    EXPECT_EQ(stream_of(plain.block), (Bytes{0x0F, 0x41, 0x42, 0x1E, 0x78, 0x01, 0x00}));
}

// ---- sizes, limit, leeway, chunk count ----

TEST(PackSizes, EighteenBytesWriteNothingAndNineteenDoNotShrink) {
    for (int method : {1, 2}) {
        Bytes in18 = vel::test::random_bytes(18, 1);
        vel::MemoryStream source(in18);
        vel::MemoryStream dest;
        vel::MemoryStream items;
        // The limit equals the input length, and 18 bytes would be used up by the header alone.
        // The packer gives up before reading or writing, and returns the limit as its sign of no
        // gain.
        vel::PackResult r = vel::pack_block(source, dest, items, 18, 18, PackParams::for_method(method));
        EXPECT_EQ(r.packed_size, 18u);
        EXPECT_EQ(dest.size(), 0u);
        EXPECT_EQ(source.tell(), 0u);

        Bytes in19 = vel::test::random_bytes(19, 2);
        vel::MemoryStream source19(in19);
        vel::MemoryStream dest19;
        // One byte more leaves room for the header and a single stream byte. The source is still
        // read to its end, so the length and the plain CRC describe all 19 bytes even though the
        // stream is cut.
        r = vel::pack_block(source19, dest19, items, 19, 19, PackParams::for_method(method));
        EXPECT_EQ(r.packed_size, 19u);
        Bytes block = dest19.contents();
        ASSERT_EQ(block.size(), 19u);
        EXPECT_EQ(long_at(block, 4), 19u);
        EXPECT_EQ(long_at(block, 8), 1u);
        EXPECT_EQ(word_at(block, 12), vel::crc16_update(in19.data(), 19, 0));
        EXPECT_EQ(source19.tell(), 19u);
        EXPECT_EQ(dest19.tell(), 19u);
    }
}

TEST(PackLimit, CutStreamIsAPrefixWithAConsistentHeader) {
    for (int method : {1, 2}) {
        Bytes in = vel::test::text_bytes(20000, 11);
        auto full = vel::pack_memory(in, PackParams::for_method(method), 0xFFFFFFFFu);
        Bytes full_stream = stream_of(full.block);
        ASSERT_GT(full_stream.size(), 100u);
        // Room for the header and half the stream, so the limit is met in the middle of coding.
        const std::uint32_t limit = 18 + static_cast<std::uint32_t>(full_stream.size() / 2);
        auto cut = vel::pack_memory(in, PackParams::for_method(method), limit);
        EXPECT_EQ(cut.packed_size, limit);
        ASSERT_EQ(cut.block.size(), limit);
        Bytes cut_stream = stream_of(cut.block);
        EXPECT_TRUE(std::equal(cut_stream.begin(), cut_stream.end(), full_stream.begin()));
        // The stream length and CRC must describe the bytes kept, while the plain CRC still covers
        // the whole input.
        EXPECT_EQ(long_at(cut.block, 8), limit - 18);
        EXPECT_EQ(word_at(cut.block, 14), vel::crc16_update(cut_stream.data(), limit - 18, 0));
        EXPECT_EQ(word_at(cut.block, 12), word_at(full.block, 12));
        EXPECT_EQ(word_at(cut.block, 12), vel::crc16_update(in.data(), static_cast<std::uint32_t>(in.size()), 0));
    }
    // An input that does not shrink reports the limit, its own length.
    Bytes noise = vel::test::random_bytes(3000, 12);
    for (int method : {1, 2}) {
        // Without an explicit limit the input's own length is used, so random bytes fill the block
        // to exactly that size.
        auto r = vel::pack_memory(noise, PackParams::for_method(method));
        EXPECT_EQ(r.packed_size, 3000u);
        EXPECT_EQ(r.block.size(), 3000u);
    }
}

TEST(PackLeeway, MethodTwoNeverBelowTwoAndGrowthIsCovered) {
    const Bytes inputs[] = {ab_times_20(), Bytes(5000, 0), vel::test::text_bytes(30000, 3),
                            vel::test::random_bytes(4000, 4), vel::test::mixed_bytes(60000, 5)};
    for (const Bytes& in : inputs) {
        for (int method : {1, 2}) {
            auto r = vel::pack_memory(in, PackParams::for_method(method), 0xFFFFFFFFu);
            // The floor of 2 belongs to method 2; method 1 can report 0, as the last check shows.
            if (method == 2) {
                EXPECT_GE(r.leeway, 2u);
            }
            // The header has one byte for the leeway, so the comparison is with the low eight
            // bits.
            EXPECT_EQ(r.block.at(16), static_cast<std::uint8_t>(r.leeway));
            // A stream longer than its data overruns by at least the difference.
            std::int64_t growth = static_cast<std::int64_t>(r.block.size()) - 18 - static_cast<std::int64_t>(in.size());
            // Growth is signed and usually negative. Only a stream longer than its plain data sets
            // a lower bound for the leeway.
            if (growth > 0) {
                EXPECT_GE(static_cast<std::int64_t>(r.leeway), growth);
            }
        }
    }
    EXPECT_EQ(vel::pack_memory(Bytes(5000, 0), PackParams::for_method(1)).leeway, 0u);
}

TEST(PackChunkCount, ByteWrapsAfter255Chunks) {
    // No pair repeats within the window, so every chunk but the last covers
    // 12287 bytes: one byte is always left for the next decision.
    for (int method : {1, 2}) {
        for (std::uint32_t chunks : {256u, 257u}) {
            // All chunks but the last are full, and 100 bytes remain for the last one, so the
            // total gives exactly the wanted count.
            Bytes in = vel::test::distinct_pairs((chunks - 1) * 12287 + 100);
            Recorded rec = pack_recording(in, PackParams::for_method(method));
            ASSERT_EQ(rec.chunks.size(), chunks);
            // Kept modulo 256: 256 chunks are stored as 0 and 257 as 1. The count taken from the
            // recorder proves that the number really passed the byte's range.
            EXPECT_EQ(rec.block.at(17), static_cast<std::uint8_t>(chunks));
            EXPECT_EQ(covered(rec.chunks.front()), 12287u);
        }
    }
}

// ---- progress ----

TEST(PackProgress, FigureEvery1024BytesAndRemovedAtTheEnd) {
    PackParams p = PackParams::for_method(1);
    p.progress = &vel::progress_figure();
    Bytes in = vel::test::distinct_pairs(5000);
    std::string out = vel::test::capture_stdout([&] { vel::pack_memory(in, p); });
    // Three blanks reserve the place, and each figure first steps back over three characters. The
    // 5000 bytes hold four full steps of 1024, hence four figures; the closing backspaces leave
    // the cursor where it began.
    EXPECT_EQ(out, "   \b\b\b20%\b\b\b40%\b\b\b60%\b\b\b81%\b\b\b");
    std::string quiet = vel::test::capture_stdout([&] { vel::pack_memory(in, PackParams::for_method(1)); });
    EXPECT_EQ(quiet, "");
}

// ---- match finder decisions ----

// Where each match of the chunks starts, with its length and distance.
struct Placed {
    // Counted from the start of the input, not of the chunk.
    std::uint64_t at;
    std::uint32_t length;
    std::uint32_t distance;
};
// The position runs on across chunk borders, since a closing item still adds its literals. The
// items {3, 18, 3} and {1, 0, 0} give one match at 3 and leave the position at 22.
std::vector<Placed> placed_matches(const std::vector<Chunk>& chunks) {
    std::vector<Placed> out;
    std::uint64_t pos = 0;
    for (const Chunk& c : chunks) {
        for (const Item& it : c) {
            pos += it.run;
            if (it.length != 0) out.push_back({pos, it.length, it.distance});
            pos += it.length;
        }
    }
    return out;
}

// Shifting by base moves a filler into its own range of byte values, so that pieces with different
// bases do not match each other or the planted text by chance. The sum wraps at 256.
Bytes offset_pairs(std::size_t n, unsigned alphabet, std::uint8_t base) {
    Bytes b = vel::test::distinct_pairs(n, alphabet);
    for (auto& v : b) v = static_cast<std::uint8_t>(v + base);
    return b;
}

TEST(MatchFinderDecisions, RunOfEqualBytes) {
    Recorded m1 = pack_recording(Bytes(1000, 7), PackParams::for_method(1));
    ASSERT_EQ(m1.chunks.size(), 1u);
    // The first byte must go out as a literal before distance 1 has anything to copy.
    EXPECT_EQ(m1.chunks[0], (Chunk{{1, 999, 1}, {0, 0, 0}}));
    Recorded m2 = pack_recording(Bytes(1000, 7), PackParams::for_method(2));
    ASSERT_EQ(m2.chunks.size(), 1u);
    // Method 2 stops a match at 255 bytes: 1 + 3 * 255 makes 766, which leaves 234 for the fourth
    // match.
    EXPECT_EQ(m2.chunks[0], (Chunk{{1, 255, 1}, {0, 255, 1}, {0, 255, 1}, {0, 234, 1}, {0, 0, 0}}));
}

TEST(MatchFinderDecisions, FarTwoByteRepeatIsSentAsLiterals) {
    Bytes in = {'X', 'Y'};
    // The 300 filler bytes put the second "XY" at distance 302, too far for a two-byte match to be
    // taken.
    Bytes a = offset_pairs(300, 100, 128), b = offset_pairs(100, 40, 0);
    in.insert(in.end(), a.begin(), a.end());
    in.push_back('X');
    in.push_back('Y');
    in.insert(in.end(), b.begin(), b.end());
    for (int method : {1, 2}) EXPECT_TRUE(placed_matches(pack_recording(in, PackParams::for_method(method)).chunks).empty());
    // Nearer than 257 the same repeat is a match.
    Bytes near = {'X', 'Y'};
    Bytes c = offset_pairs(200, 100, 128);
    near.insert(near.end(), c.begin(), c.end());
    near.push_back('X');
    near.push_back('Y');
    near.insert(near.end(), b.begin(), b.end());
    auto placed = placed_matches(pack_recording(near, PackParams::for_method(2)).chunks);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].length, 2u);
    EXPECT_EQ(placed[0].distance, 202u);
}

TEST(MatchFinderDecisions, LongerMatchOneAheadMakesALiteral) {
    auto text = [](const char* t) { return Bytes(t, t + std::strlen(t)); };
    Bytes in = text("abcd");
    Bytes f1 = offset_pairs(50, 40, 128), f2 = offset_pairs(50, 40, 180), f3 = offset_pairs(30, 20, 64);
    in.insert(in.end(), f1.begin(), f1.end());
    // Offset 54, after "abcd" and 50 filler bytes. Here "bcd" repeats three bytes of the opening
    // text, which is the first match expected.
    const std::uint64_t p2 = in.size();
    Bytes bcdef = text("bcdef"), abcdef = text("abcdef");
    in.insert(in.end(), bcdef.begin(), bcdef.end());
    in.insert(in.end(), f2.begin(), f2.end());
    const std::uint64_t p3 = in.size();
    in.insert(in.end(), abcdef.begin(), abcdef.end());
    in.insert(in.end(), f3.begin(), f3.end());
    for (int method : {1, 2}) {
        auto placed = placed_matches(pack_recording(in, PackParams::for_method(method)).chunks);
        ASSERT_EQ(placed.size(), 2u) << "method " << method;
        EXPECT_EQ(placed[0].at, p2);
        EXPECT_EQ(placed[0].length, 3u);
        // "abcd" at p3 loses to "bcdef" one byte on: 'a' goes out as a literal.
        EXPECT_EQ(placed[1].at, p3 + 1);
        EXPECT_EQ(placed[1].length, 5u);
        // The second "abcdef" starts at 109, so the match at 110 reaches back 56 to the "bcdef" at
        // 54.
        EXPECT_EQ(placed[1].distance, p3 + 1 - p2);
    }
}

TEST(MatchFinderDecisions, DistanceOfExactlyTheWindow) {
    for (int method : {1, 2}) {
        // The first 50 bytes return exactly one window later. The oldest reachable position must
        // still count, and an off-by-one in the finder's distance test would lose this match.
        const std::uint32_t w = method == 1 ? 32768 : 4096;
        Bytes in = vel::test::distinct_pairs(w);
        in.insert(in.end(), in.begin(), in.begin() + 50);
        auto placed = placed_matches(pack_recording(in, PackParams::for_method(method)).chunks);
        ASSERT_FALSE(placed.empty());
        EXPECT_EQ(placed.back().at, w);
        EXPECT_EQ(placed.back().length, 50u);
        EXPECT_EQ(placed.back().distance, w);
    }
}

TEST(MatchFinderDecisions, MatchPastABudgetEndWaitsForTheNextChunk) {
    Recorded rec = pack_recording(Bytes(30000, 0), PackParams::for_method(1));
    ASSERT_GE(rec.chunks.size(), 2u);
    // One literal and two matches cover 8193 bytes. A third full match would reach 12289, past the
    // chunk's end, so it is left whole for the next chunk and opens it with an empty run.
    EXPECT_EQ(rec.chunks[0], (Chunk{{1, 4096, 1}, {0, 4096, 1}, {0, 0, 0}}));
    EXPECT_EQ(rec.chunks[1].front(), (Item{0, 4096, 1}));
}

TEST(MatchFinderDecisions, UndecidedLastByteJoinsTheFinalRun) {
    Bytes in;
    for (int i = 0; i < 7; ++i) in.insert(in.end(), {'a', 'b', 'c'});
    in.push_back('Z');
    Recorded rec = pack_recording(in, PackParams::for_method(1));
    ASSERT_EQ(rec.chunks.size(), 1u);
    // The input is 22 bytes: 3 literals, 18 copied at distance 3, and the final "Z", which must
    // appear in the closing run or be lost.
    EXPECT_EQ(rec.chunks[0], (Chunk{{3, 18, 3}, {1, 0, 0}}));
}

// The look one position ahead runs before the current position is entered,
// so the current position's slot still holds the position one window back,
// which the slot arithmetic takes for distance 1. Here that stale entry (a
// pair of equal bytes exactly W back) makes the look ahead see a 4-byte
// match and the finder send a literal where the true look ahead would have
// kept the 2-byte match.
TEST(MatchFinderDecisions, LookAheadReadsTheStaleSlotAsDistanceOne) {
    const std::uint8_t c = 0xC0;
    Bytes in = vel::test::distinct_pairs(4400, 100);
    // With a window of 4096, cur lies at 4196, exactly one window after x and 50 bytes after
    // member. The pair at member is the honest two-byte match for cur.
    const std::size_t x = 100, member = 4146, cur = x + 4096;
    in[x] = in[x + 1] = c;
    in[member] = in[member + 1] = c;
    // Five equal bytes make the match at cur + 1 real: its four bytes do repeat at distance 1, so
    // the output is valid even though it was found through the old entry.
    for (std::size_t i = 0; i < 5; ++i) in[cur + i] = c;
    // The bytes around the pairs of c differ, so nothing longer joins in.
    ASSERT_NE(in[x - 1], in[member - 1]);
    ASSERT_NE(in[x - 1], in[cur - 1]);
    ASSERT_NE(in[member - 1], in[cur - 1]);
    ASSERT_NE(in[x + 2], in[member + 2]);
    ASSERT_NE(in[x + 2], in[cur + 5]);
    ASSERT_NE(in[member + 2], in[cur + 5]);
    auto placed = placed_matches(pack_recording(in, PackParams::for_method(2)).chunks);
    bool at_cur = false, after = false;
    for (const Placed& p : placed) {
        if (p.at == cur) at_cur = true;
        if (p.at == cur + 1) {
            after = true;
            EXPECT_EQ(p.length, 4u);
            EXPECT_EQ(p.distance, 1u);
        }
    }
    EXPECT_FALSE(at_cur) << "the 2-byte match at distance 50 should have given way to a literal";
    EXPECT_TRUE(after);
    // The whole block is also compared with the reference packer's, so the choice must agree there
    // too.
    auto plain = vel::test::pack_memory_reference(in, PackParams::for_method(2));
    EXPECT_EQ(vel::pack_memory(in, PackParams::for_method(2)).block, plain.block);
}

// The chunk-end cut can leave a 2-byte match far back: method 1 sends it,
// method 2 (which has only one byte for such a distance) takes a literal.
Bytes far_cut_input() {
    // The copy is to start at offset 12286, leaving two bytes before a chunk's end at 12288.
    Bytes in = vel::test::distinct_pairs(12286);
    // A copy from far back whose first pair joins no earlier pair.
    for (std::size_t back = 3000;; ++back) {
        // This would be the first byte of the copy. Together with the byte at 12285 it forms a
        // pair; if that pair occurred earlier, a match could start one byte too soon, so such a
        // source is skipped. Starting 3000 back keeps the distance well above 256.
        std::uint8_t first = in[12286 - back];
        bool seen = false;
        for (std::size_t i = 0; i + 1 < 12286; ++i) seen |= in[i] == in[12285] && in[i + 1] == first;
        if (seen) continue;
        for (std::size_t i = 0; i < 100; ++i) in.push_back(in[12286 - back + i]);
        break;
    }
    // More data must follow, or the chunk would end with the input instead of cutting the match.
    Bytes more = vel::test::random_bytes(3000, 77);
    in.insert(in.end(), more.begin(), more.end());
    return in;
}

TEST(MatchFinderDecisions, FarTwoByteCutAtChunkEnd) {
    Bytes in = far_cut_input();
    Recorded m1 = pack_recording(in, PackParams::for_method(1));
    ASSERT_GE(m1.chunks.size(), 2u);
    ASSERT_EQ(m1.chunks[0].size(), 2u);
    // 12286 literals and the two bytes that still fit make 12288, so the 100-byte match is cut
    // down to length 2.
    EXPECT_EQ(m1.chunks[0][0].run, 12286u);
    EXPECT_EQ(m1.chunks[0][0].length, 2u);
    EXPECT_GT(m1.chunks[0][0].distance, 256u);

    Recorded m2 = pack_recording(in, PackParams::for_method(2));
    ASSERT_GE(m2.chunks.size(), 2u);
    // Method 2 sends one byte of the copy as a literal instead and closes the chunk at 12287. The
    // other 99 bytes then open the next chunk as one match.
    EXPECT_EQ(m2.chunks[0], (Chunk{{12287, 0, 0}}));
    EXPECT_EQ(m2.chunks[1].front().run, 0u);
    EXPECT_EQ(m2.chunks[1].front().length, 99u);
    // The same bound must hold throughout the block, not just at the cut, since a two-byte match
    // has a single byte for distance - 1.
    for (const Placed& p : placed_matches(m2.chunks)) {
        if (p.length == 2) {
            EXPECT_LE(p.distance, 256u);
        }
    }
    for (int method : {1, 2}) {
        auto plain = vel::test::pack_memory_reference(in, PackParams::for_method(method));
        EXPECT_EQ(vel::pack_memory(in, PackParams::for_method(method)).block, plain.block);
    }
}

}  // namespace
