// Lynx record files: the data of type-1 records is packed in place, every
// other record travels unchanged, and unpacking restores the file.
#include <gtest/gtest.h>

#include <memory>

#include "io/command_and_type.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/lynx.hpp"
#include "targets/type_handlers.hpp"
#include "tests/support/capture_stdout.hpp"
#include "tests/support/pack_corpus.hpp"

namespace vel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The job of "p -fl -m<method>" (or of "u -fl" and "v -fl" for those
// commands).
TypeJob lynx_job(int method, std::uint16_t command = CMD_PACK) {
    TypeJob job;
    job.pack = PackParams::for_method(method, 0, KeyPlace::stored);
    job.unpack = UnpackParams::with_key(0, KeyPlace::stored);
    job.unpack.take_stored_key = command == CMD_VERIFY;
    return job;
}

struct Outcome {
    int status = -1;
    Bytes out;
    bool checked = false;
};

// Runs the type's packer (with its check) or unpacker on memory streams.
Outcome run_lynx(const TypeJob& job, const Bytes& in, bool pack) {
    Outcome o;
    MemoryStream src(in);
    MemoryStream dst;
    MemoryStream work;
    TypeHandlers h = type_handlers(TYPE_LYNX, false);
    capture_stdout([&] {
        o.status = (pack ? h.pack({src, dst, &work}, job) : h.unpack({src, dst}, job)).status;
        o.out = dst.contents();
        if (pack && o.status == ST_OK) {
            src.seek(0, SeekFrom::start);
            dst.seek(0, SeekFrom::start);
            o.checked = h.check({src, dst}, job);
        }
    });
    return o;
}

using vel::test::text_bytes;

Bytes data_record(const Bytes& data, std::uint8_t a = 0x11, std::uint8_t b = 0x22, std::uint8_t c = 0x33) {
    Bytes r = {1, a, b, c, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(LynxPack, ShortRecordsStayAsTheyAre) {
    TypeJob job;
    // 0, then 1 with ten bytes (too few to pack), then 3.
    Bytes file = cat({{0}, data_record({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), {3, 0xAA, 0xBB}});
    job = lynx_job(1);
    Outcome p = run_lynx(job, file, true);
    EXPECT_EQ(p.status, ST_OK);
    EXPECT_EQ(p.out, file);
    EXPECT_TRUE(p.checked);
}

TEST(LynxPack, DataRecordsArePackedAndRestored) {
    TypeJob job;
    Bytes big = text_bytes(5000, 7);
    Bytes other = text_bytes(300, 9);
    Bytes tail = {2, 1, 0x51, 0x5A, 0x56, 0, 3};  // type 2: the rest goes across as it is
    Bytes file = cat({{0, 0}, data_record(big, 0xF0, 0x0F, 0x01), {3, 1, 2}, data_record(other), tail});
    for (int method : {1, 2}) {
        job = lynx_job(method);
        Outcome p = run_lynx(job, file, true);
        ASSERT_EQ(p.status, ST_OK);
        EXPECT_TRUE(p.checked);
        ASSERT_LT(p.out.size(), file.size());
        // The first record: head unchanged, then the packed length and a block.
        ASSERT_GT(p.out.size(), 8u + 18u);
        EXPECT_EQ(Bytes(p.out.begin(), p.out.begin() + 6), (Bytes{0, 0, 1, 0xF0, 0x0F, 0x01}));
        std::uint32_t packed = p.out[6] | (p.out[7] << 8);
        EXPECT_LT(packed, big.size());
        EXPECT_EQ(Bytes(p.out.begin() + 8, p.out.begin() + 11), (Bytes{'Q', 'Z', 'V'}));
        EXPECT_EQ(p.out[11], method);
        // The file ends with the type-2 record and what follows it, unchanged.
        EXPECT_EQ(Bytes(p.out.end() - static_cast<std::ptrdiff_t>(tail.size()), p.out.end()), tail);

        job = lynx_job(method, CMD_UNPACK);
        Outcome u = run_lynx(job, p.out, false);
        EXPECT_EQ(u.status, ST_OK);
        EXPECT_EQ(u.out, file) << "method " << method;
    }
}

TEST(LynxPack, BestPackingIsNeverLongerAndRestores) {
    Bytes file = cat({data_record(text_bytes(6000, 3), 0xF0, 0x0F, 0x01), {3, 1, 2}, data_record(text_bytes(900, 5)), {0}});
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        const Outcome normal = run_lynx(lynx_job(method), file, true);
        ASSERT_EQ(normal.status, ST_OK);
        TypeJob best_job = lynx_job(method);
        best_job.pack.best = true;
        const Outcome best = run_lynx(best_job, file, true);
        ASSERT_EQ(best.status, ST_OK);
        EXPECT_TRUE(best.checked);
        EXPECT_LT(best.out.size(), normal.out.size());
        // The same record head, then a shorter packed length.
        EXPECT_EQ(Bytes(best.out.begin(), best.out.begin() + 4), Bytes(normal.out.begin(), normal.out.begin() + 4));
        EXPECT_LT(best.out[4] | (best.out[5] << 8), normal.out[4] | (normal.out[5] << 8));

        const Outcome u = run_lynx(lynx_job(method, CMD_UNPACK), best.out, false);
        EXPECT_EQ(u.status, ST_OK);
        EXPECT_EQ(u.out, file);
    }
}

TEST(LynxPack, DataThatDoesNotShrinkIsStored) {
    TypeJob job;
    Bytes noise(2000);
    unsigned x = 99;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    Bytes file = cat({data_record(noise), {0}});
    job = lynx_job(1);
    Outcome p = run_lynx(job, file, true);
    EXPECT_EQ(p.status, ST_OK);
    EXPECT_EQ(p.out, file);
    EXPECT_TRUE(p.checked);
}

TEST(LynxUnpack, StoredDataThatLooksPackedIsRefused) {
    TypeJob job;
    // Stored data beginning with the magic and a stored-block header: no
    // block the packer writes in a record (it packs with method 1 or 2, to a
    // block as long as the record), so no packed file, and a file holding
    // such data cannot be packed without its coming back changed.
    Bytes data = {'Q', 'Z', 'V', 0, 0, 0, 0, 2, 'h', 'i'};
    Bytes file = cat({data_record(data), {0}});
    job = lynx_job(1, CMD_UNPACK);
    Outcome u = run_lynx(job, file, false);
    EXPECT_EQ(u.status, ST_NOT_PACKED);
    job = lynx_job(1);
    Outcome p = run_lynx(job, file, true);
    EXPECT_EQ(p.status, ST_OK);
    EXPECT_FALSE(p.checked);
}

// Damage outside the packed blocks that no CRC covers: a record length that
// no longer matches its block, a block of the wrong kind for a record.
TEST(LynxUnpack, RecordsThePackerCannotHaveWrittenAreRefused) {
    TypeJob job;
    Bytes file = cat({data_record(text_bytes(3000, 5)), {3, 7, 7}, data_record(text_bytes(500, 6)), {0}});
    job = lynx_job(2);
    Outcome p = run_lynx(job, file, true);
    ASSERT_EQ(p.status, ST_OK);
    ASSERT_TRUE(p.checked);
    ASSERT_EQ(Bytes(p.out.begin() + 6, p.out.begin() + 9), (Bytes{'Q', 'Z', 'V'}));
    const std::size_t g = p.out[4] | (p.out[5] << 8);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"the length one less", 4, static_cast<std::uint8_t>(p.out[4] - 1)},
        {"the length one more", 4, static_cast<std::uint8_t>(p.out[4] + 1)},
        {"a stored block", 6 + 3, 0},
        {"a key flag", 6 + 18, static_cast<std::uint8_t>(p.out[6 + 18] | 0x40)},
        {"the unpacked length below the record's", 6 + 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = p.out;
        bad[c.at] = c.value;
        job = lynx_job(2, CMD_VERIFY);
        EXPECT_EQ(run_lynx(job, bad, false).status, ST_NOT_PACKED);
    }
    // The same file whole unpacks; cut within the second record it does not.
    job = lynx_job(2, CMD_UNPACK);
    EXPECT_EQ(run_lynx(job, p.out, false).out, file);
    EXPECT_EQ(run_lynx(job, Bytes(p.out.begin(), p.out.begin() + 6 + static_cast<std::ptrdiff_t>(g) + 2), false).status,
              ST_NOT_PACKED);
}

TEST(LynxUnpack, DamagedBlockGivesItsStatus) {
    TypeJob job;
    Bytes file = cat({data_record(text_bytes(4000, 3))});
    job = lynx_job(2);
    Outcome p = run_lynx(job, file, true);
    ASSERT_LT(p.out.size(), file.size());
    Bytes bad = p.out;
    bad[6 + 18 + 40] ^= 0x10;  // inside the packed stream
    job = lynx_job(2, CMD_VERIFY);
    Outcome u = run_lynx(job, bad, false);
    EXPECT_EQ(u.status, ST_PACKED_CRC);
}

// Packing reads past the end ("Can't Read"); to unpacking such a file is no
// packed one.
TEST(LynxMalformed, RecordsPastTheEndAreReadErrorsOrNoPackedFile) {
    TypeJob job;
    const Bytes cases[] = {
        {1, 0, 0},                  // head cut short
        {1, 0, 0, 0, 5},            // length cut short
        {1, 0, 0, 0, 40, 0, 1, 2},  // data shorter than the length
        {0, 3, 1},                  // a type-3 record cut short
    };
    for (bool pack : {true, false}) {
        for (const Bytes& c : cases) {
            job = lynx_job(1, pack ? CMD_PACK : CMD_UNPACK);
            int code = 0;
            int status = -1;
            try {
                status = run_lynx(job, c, pack).status;
            } catch (const FatalError& e) {
                code = e.code;
            }
            if (pack)
                EXPECT_EQ(code, ERR_CANT_READ) << "pack " << c.size();
            else
                EXPECT_EQ(status, ST_NOT_PACKED) << "unpack " << c.size();
        }
    }
}

TEST(LynxType, AllThreeHandlersAreSet) { EXPECT_TRUE(type_supported(TYPE_LYNX)); }

}  // namespace
}  // namespace vel::test
