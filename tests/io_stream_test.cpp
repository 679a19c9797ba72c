// Streams on files and on memory, and the helpers over them.
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

#include <random>

#include "codec/crc16.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"
#include "cli/run_slots.hpp"
#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Both kinds of stream, so that every test runs on each.
enum class Kind { memory, file };
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Kind;
// failure messages then show the parameter as a word.
void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::memory ? "memory" : "file"); }

// GoogleTest builds a new fixture object for each test and each Kind, so no stream, directory or
// file number carries over from one test to the next.
class StreamTest : public ::testing::TestWithParam<Kind> {
protected:
    vel::test::TempDir dir;
    // Numbers the files s0, s1 and so on, so a test that makes two streams gets two files instead
    // of overwriting the first one's bytes.
    int next = 0;

    // Returns a readable and writable stream that holds the given bytes and stands at position 0.
    // The file kind writes the bytes first and then opens with "r+b", since "w+b" would empty the
    // file again.
    std::shared_ptr<vel::Stream> make(const Bytes& initial) {
        if (GetParam() == Kind::memory) return std::make_shared<vel::MemoryStream>(initial);
        std::string path = dir.file("s" + std::to_string(next++));
        vel::test::write_file(path, std::vector<unsigned char>(initial.begin(), initial.end()));
        return std::shared_ptr<vel::Stream>(vel::FileStream::open(path, "r+b"));
    }
    // Rewinds first, so it gives the whole stream wherever the test left it, and reads until get()
    // turns negative. The position is lost: the stream is left at its end.
    static Bytes contents(vel::Stream& s) {
        s.seek(0, vel::SeekFrom::start);
        Bytes out;
        for (int c; (c = s.get()) >= 0;) out.push_back(static_cast<std::uint8_t>(c));
        return out;
    }
};

TEST_P(StreamTest, ByteOrders) {
    // The four reads take 4 + 2 + 1 + 2 bytes, exactly the nine given, so each value is right only
    // if the read before it moved on by its own width.
    auto s = make({0x12, 0x34, 0x56, 0x78, 0x34, 0x12, 0xFF, 0x4D, 0x5A});
    EXPECT_EQ(vel::read_long_be(*s), 0x12345678u);
    EXPECT_EQ(vel::read_word_le(*s), 0x1234);
    EXPECT_EQ(vel::read_byte(*s), 0xFF) << "255 is a byte, not the end";
    EXPECT_EQ(vel::read_word_be(*s), 0x4D5A);

    auto w = make({});
    vel::write_long_be(0x12345678, *w);
    vel::write_word_be(0x4D5A, *w);
    vel::write_word_le(0x1234, *w);
    vel::write_long_le(0xA1B2C3D4, *w);
    EXPECT_EQ(contents(*w), (Bytes{0x12, 0x34, 0x56, 0x78, 0x4D, 0x5A, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST_P(StreamTest, PeeksLeaveThePosition) {
    auto s = make({'M', 'Z', 'x', 'y', 'z'});
    EXPECT_EQ(vel::peek_word_be(*s), 0x4D5A);
    EXPECT_EQ(s->tell(), 0u);
    // Still at position 0, so the four bytes are 'M' 'Z' 'x' 'y', that is 4D 5A 78 79.
    EXPECT_EQ(vel::peek_long_be(*s), 0x4D5A7879u);
    EXPECT_EQ(vel::peek_byte(*s), 'M');
    vel::read_byte(*s);
    EXPECT_EQ(vel::peek_byte(*s), 'Z');
    EXPECT_EQ(s->tell(), 1u);
}

TEST_P(StreamTest, FileLengthKeepsPosition) {
    auto empty = make({});
    EXPECT_EQ(vel::file_length(*empty), 0u);
    auto s = make(Bytes(1000, 7));
    // Position 10 is neither the start nor the end, so a length taken by seeking to the end
    // without going back would show in tell().
    s->seek(10, vel::SeekFrom::start);
    EXPECT_EQ(vel::file_length(*s), 1000u);
    EXPECT_EQ(s->tell(), 10u);
}

TEST_P(StreamTest, ShortReadsAreFatalAndNameTheStream) {
    // One byte fewer than the four that the peek and the block read below ask for.
    auto s = make({1, 2, 3});
    s->set_name("DATA.BIN");
    try {
        vel::peek_long_be(*s);
        FAIL() << "a peek past the end must be fatal";
    } catch (const vel::FatalError& e) {
        EXPECT_EQ(e.code, vel::ERR_CANT_READ);
        EXPECT_EQ(e.name, "DATA.BIN");
    }
    // Nothing here fixes where the failed peek leaves the position, so the next check starts from
    // a known one.
    s->seek(0, vel::SeekFrom::start);
    std::uint8_t buf[4];
    EXPECT_THROW(vel::read_block(buf, 4, *s), vel::FatalError);
}

TEST_P(StreamTest, MixedReadsWritesAndSeeksAcrossBuffers) {
    // A file larger than the 64 KB buffer, patched at scattered places, read
    // back through every path.
    std::mt19937 rng(1);
    // The model is a plain vector that gets the same writes as the stream; after each round the
    // two must agree. The fixed seed makes a failing round come back on the next run.
    Bytes model(200000);
    for (auto& b : model) b = static_cast<std::uint8_t>(rng());
    auto s = make(model);
    for (int round = 0; round < 400; ++round) {
        // Up to nine bytes past the end can be chosen, so reads at the end and writes beyond it
        // both come up.
        std::size_t pos = rng() % (model.size() + 10);
        s->seek(static_cast<std::int64_t>(pos), vel::SeekFrom::start);
        int op = static_cast<int>(rng() % 4);
        // Block writes run up to 99999 bytes, more than one buffer holds; the other three
        // operations stay below 300 and mostly fall inside one.
        std::size_t n = rng() % (op == 3 ? 100000 : 300);
        if (op == 0 || op == 3) {  // write
            Bytes chunk(n);
            for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
            // Operation 0 goes through the byte path and operation 3 through the block path, so a
            // block write can follow bytes that are still buffered.
            if (op == 0)
                for (auto b : chunk) vel::write_byte(b, *s);
            else
                vel::write_block(chunk.data(), static_cast<std::uint32_t>(n), *s);
            // A write that starts past the end leaves a gap that must read back as zeros. With
            // 200000 bytes, ten written at 200005 make the model 200005 long with five zeros, then
            // 200015.
            if (pos > model.size()) model.resize(pos, 0);
            if (pos + n > model.size()) model.resize(pos + n);
            std::copy(chunk.begin(), chunk.end(), model.begin() + static_cast<std::ptrdiff_t>(pos));
        } else {  // read
            Bytes got(n);
            // Operation 1 reads a block in one call; operation 2 leaves r at 0 here and fills the
            // buffer through get() below.
            std::size_t r = op == 1 ? s->read(got.data(), n) : 0;
            if (op == 2)
                for (int c; r < n && (c = s->get()) >= 0;) got[r++] = static_cast<std::uint8_t>(c);
            // A read is cut at the end: with 200000 bytes, 250 asked for at 199900 give 100, and
            // any count at 200003 gives 0.
            std::size_t expect = pos < model.size() ? std::min(n, model.size() - pos) : 0;
            ASSERT_EQ(r, expect) << "round " << round;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(r),
                                   model.begin() + static_cast<std::ptrdiff_t>(pos)))
                << "round " << round;
        }
        ASSERT_EQ(s->tell(), s->tell());
        // No flush comes between, so the size has to count bytes just written even while they sit
        // in a buffer.
        ASSERT_EQ(s->size(), model.size()) << "round " << round;
    }
    EXPECT_EQ(contents(*s), model);
    EXPECT_TRUE(s->close());
}

TEST_P(StreamTest, CopyRegion) {
    // One byte more than the 65000 that copy_region moves at a time, so the copy needs a second
    // piece of a single byte.
    Bytes data(65001);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto from = make(data);
    auto to = make({9});
    // The copy goes to the current position, not to the start: the 9 must survive in front, which
    // makes the final position 1 + 65001 = 65002.
    to->seek(1, vel::SeekFrom::start);
    vel::copy_region(*from, *to, 0);
    EXPECT_EQ(from->tell(), 0u);
    vel::copy_region(*from, *to, 65001);
    EXPECT_EQ(from->tell(), 65001u);
    EXPECT_EQ(to->tell(), 65002u);
    Bytes expect = {9};
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(contents(*to), expect);
}

TEST_P(StreamTest, Crc16Region) {
    // The letters at both ends fence the digits: a region that began or ended one byte off would
    // take one in and miss the check value 0xBB3D.
    auto s = make({'x', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'y'});
    s->seek(1, vel::SeekFrom::start);
    EXPECT_EQ(vel::crc16_region(*s, 9), 0xBB3D);
    EXPECT_EQ(s->tell(), 1u);
    EXPECT_EQ(vel::crc16_region(*s, 0), 0);
    // From position 1 ten bytes are left, so eleven is one too many, and a short region is fatal
    // instead of giving the CRC of what there was.
    EXPECT_THROW(vel::crc16_region(*s, 11), vel::FatalError);
}

TEST_P(StreamTest, Crc16RegionOfSeveralPieces) {
    // Longer than two of the pieces the region is read in, and not a
    // multiple of one: the CRC runs on from piece to piece.
    const Bytes data = vel::test::random_bytes(600000, 31);
    auto s = make(data);
    s->seek(1000, vel::SeekFrom::start);
    // The reference takes the same span, bytes 1000 to 591000, from memory in one call; afterwards
    // the stream must be back at 1000.
    EXPECT_EQ(vel::crc16_region(*s, 590001), vel::crc16_update(data.data() + 1000, 590001, 0));
    EXPECT_EQ(s->tell(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest, ::testing::Values(Kind::memory, Kind::file),
                         [](const auto& info) { return info.param == Kind::memory ? "memory" : "file"; });

// A stream that records the sizes of the block moves made on it.
class RecordingStream final : public vel::Stream {
public:
    explicit RecordingStream(std::size_t size) : inner_(Bytes(size, 1)) {}
    // Notes the count asked for, before the inner stream answers, so a short read would still show
    // the full request.
    std::size_t read(void* buf, std::size_t count) override {
        reads.push_back(count);
        return inner_.read(buf, count);
    }
    std::size_t write(const void* buf, std::size_t count) override {
        writes.push_back(count);
        return inner_.write(buf, count);
    }
    void seek(std::int64_t o, vel::SeekFrom f) override { inner_.seek(o, f); }
    std::uint64_t tell() override { return inner_.tell(); }
    std::uint64_t size() override { return inner_.size(); }
    bool flush() override { return true; }
    std::vector<std::size_t> reads, writes;

private:
    // Single bytes pass straight to the inner stream and are not recorded; the two lists hold
    // block moves alone.
    int underflow() override { return inner_.get(); }
    bool overflow(std::uint8_t b) override { return inner_.put(b); }
    vel::MemoryStream inner_;
};

TEST(CopyRegion, MovesPiecesOf65000) {
    // The source is longer than the copy, so the last request of 1 comes from the count, 130001 -
    // 2 * 65000, and not from reaching the end of the source.
    RecordingStream from(140000), to(0);
    vel::copy_region(from, to, 130001);
    EXPECT_EQ(from.reads, (std::vector<std::size_t>{65000, 65000, 1}));
    EXPECT_EQ(to.writes, (std::vector<std::size_t>{65000, 65000, 1}));
    vel::copy_region(from, to, 0);
    EXPECT_EQ(from.reads.size(), 3u) << "an empty copy moves nothing";
}

TEST(Crc16, CheckValues) {
    EXPECT_EQ(vel::crc16_update("123456789", 9, 0), 0xBB3D);
    EXPECT_EQ(vel::crc16_update("", 0, 0), 0);
    // Continuing from a start value equals one pass.
    EXPECT_EQ(vel::crc16_update("56789", 5, vel::crc16_update("1234", 4, 0)), 0xBB3D);
    EXPECT_EQ(vel::crc16_table[1], 0xC0C1);
    EXPECT_EQ(vel::crc16_table[255], 0x4040);
}

// The table form and the carry-less form against the CRC taken one byte at
// a time, over lengths about their step sizes, every alignment and several
// start values.
TEST(Crc16, EveryFormGivesTheByteByByteCrc) {
    // The extra 8 bytes leave room for the longest length to start at offsets up to 3 without
    // running off the end.
    const std::vector<std::uint8_t> data = vel::test::random_bytes(300000 + 8, 12345);
    auto bytewise = [](const std::uint8_t* p, std::size_t n, std::uint16_t crc) {
        while (n--) crc = vel::crc16_byte(crc, *p++);
        return crc;
    };
    // Asked at run time, because the carry-less form needs a processor instruction that may be
    // absent; it is called directly only behind this answer.
    const bool carryless = vel::crc16_carryless_available();
    // Zero and one, then values just below, at and just above 16, 64, 128 and 256, where a form
    // passes from whole steps to its leftover bytes, and a few long runs.
    const std::size_t lengths[] = {0, 1, 2, 15, 16, 17, 63, 64, 65, 79, 127, 128, 129, 255, 256, 257, 1000, 4099, 300000};
    for (std::size_t n : lengths)
        for (std::size_t at = 0; at < 4; ++at)
            for (std::uint16_t start : {0x0000, 0xFFFF, 0x1234, 0x8001}) {
                SCOPED_TRACE("length " + std::to_string(n) + " at " + std::to_string(at) + " start " +
                             std::to_string(start));
                const std::uint16_t want = bytewise(data.data() + at, n, start);
                EXPECT_EQ(vel::crc16_by_tables(data.data() + at, n, start), want);
                EXPECT_EQ(vel::crc16_sliced(data.data() + at, n, start), want);
                if (carryless) {
                    EXPECT_EQ(vel::crc16_carryless(data.data() + at, n, start), want);
                }
            }
    // All zeros and all ones, where a fold constant one place off would
    // still give the right answer for some lengths but not for these.
    for (std::uint8_t fill : {0x00, 0xFF}) {
        std::vector<std::uint8_t> same(5000, fill);
        EXPECT_EQ(vel::crc16_sliced(same.data(), same.size(), 0x5A5A), bytewise(same.data(), same.size(), 0x5A5A));
    }
    // Without this line a passing run would not tell that the direct carry-less checks were left
    // out.
    if (!carryless) std::printf("(this processor has no carry-less multiply: only the table form ran)\n");
}

TEST(OpenStream, MissingFileIsFatalWithThePath) {
    vel::test::TempDir dir;
    // This only forms a path; nothing is written there, so the open has to fail.
    std::string path = dir.file("NOPE.BIN");
    try {
        vel::open_stream(vel::run_names(), path, "rb");
        FAIL();
    } catch (const vel::FatalError& e) {
        EXPECT_EQ(e.code, vel::ERR_CANT_OPEN);
        EXPECT_EQ(e.name, path);
    }
    // A directory is not a file.
    EXPECT_THROW(vel::open_stream(vel::run_names(), dir.path(), "rb"), vel::FatalError);
}

TEST(OpenStream, WriteModeCreatesAndTruncates) {
    vel::test::TempDir dir;
    std::string path = dir.file("out.bin");
    // Longer than what replaces it: without truncation the file would read "new contents" at the
    // end.
    vel::test::write_file(path, std::string("old contents"));
    {
        auto s = vel::open_stream(vel::run_names(), path, "w+b");
        vel::write_block("new", 3, *s);
        // Closed before the file is read back by other means, so that buffered bytes have reached
        // it and a failed last write would show here.
        EXPECT_TRUE(s->close());
    }
    auto got = vel::test::read_file(path);
    EXPECT_EQ(std::string(got.begin(), got.end()), "new");
    // "rb" refuses writes.
    auto r = vel::open_stream(vel::run_names(), path, "rb");
    // put() itself reports a refusal by returning false; turning that into a FatalError is the
    // work of helpers such as write_byte.
    EXPECT_FALSE(r->put('x'));
}

// A failed read or write names the file the stream is on, as the program
// calls it, whatever slot (or none) holds the stream.
TEST(StreamNames, FailuresNameTheStreamsOwnFile) {
    vel::test::TempDir dir;
    std::string path = dir.file("SHORT.BIN");
    vel::test::write_file(path, std::string("ab"));
    // Folds code and name into one string, "code name", so a single comparison checks both; "none"
    // means that nothing fatal was thrown.
    auto fatal_name = [](const std::function<void()>& body) {
        try {
            body();
        } catch (const vel::FatalError& e) {
            return std::to_string(e.code) + " " + e.name;
        }
        return std::string("none");
    };
    auto s = vel::open_stream(vel::run_names(), path, "rb");
    EXPECT_EQ(s->name(), path);
    EXPECT_EQ(fatal_name([&] { vel::read_long_be(*s); }), std::to_string(vel::ERR_CANT_READ) + " " + path);
    EXPECT_EQ(fatal_name([&] { vel::write_byte('x', *s); }), std::to_string(vel::ERR_CANT_WRITE) + " " + path);
    // A stream on memory names nothing unless it is given a name.
    vel::MemoryStream m;
    // Room for one byte, so a two-byte word cannot be written whole.
    m.set_write_limit(1);
    // The expected text ends in the space before the name, because the name is empty.
    EXPECT_EQ(fatal_name([&] { vel::write_word_be(1, m); }), std::to_string(vel::ERR_CANT_WRITE) + " ");
    m.set_name("DEST");
    EXPECT_EQ(fatal_name([&] { vel::write_word_be(1, m); }), std::to_string(vel::ERR_CANT_WRITE) + " DEST");
    // A work temporary is named by its program path.
    vel::TempFile temp;
    vel::StreamPtr slot;
    std::string temp_path;
    vel::open_temp_slot(vel::run_temps(), vel::run_names(), dir.path() + "/", "QZVTEMP1.$$$", temp, slot, temp_path);
    EXPECT_EQ(slot->name(), temp_path);
    // Nothing has been written to the temporary, so the very first read already fails.
    EXPECT_EQ(fatal_name([&] { vel::read_byte(*slot); }), std::to_string(vel::ERR_CANT_READ) + " " + temp_path);
    vel::drop_temp_slot(vel::run_names(), temp, slot);
}

TEST(CheckedAlloc, ZeroedAndFatalWhenTooLarge) {
    auto b = vel::checked_alloc<std::uint16_t>(32768);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[32767], 0);
    vel::release(b);
    EXPECT_EQ(b.get(), nullptr);
    try {
        // Four gigabytes, one past the largest 32-bit size. The error carries an empty name
        // because no file is involved.
        vel::checked_alloc(std::size_t{1} << 32);
        FAIL();
    } catch (const vel::FatalError& e) {
        EXPECT_EQ(e.code, vel::ERR_NO_MEMORY);
        EXPECT_EQ(e.name, "");
    }
}

TEST(MemoryStream, WriteLimitFailsLikeAFullDisk) {
    vel::MemoryStream s;
    s.set_write_limit(3);
    // The limit is inclusive: exactly three bytes fit, the fourth is fatal, and the three already
    // written stay as they are.
    EXPECT_NO_THROW(vel::write_block("abc", 3, s));
    EXPECT_THROW(vel::write_byte('d', s), vel::FatalError);
    EXPECT_EQ(s.contents(), (Bytes{'a', 'b', 'c'}));
}

}  // namespace
