// The COM packer's size limit and layout, and the COM unpacker.
#include <gtest/gtest.h>

#include "codec/packed_format.hpp"
#include "targets/pc_com.hpp"
#include "targets/pc_work.hpp"
#include "targets/stub_library.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

// Packs COM programs of chosen sizes with pack_pc and checks the status, the bytes of the packed
// file and what unpack_pc makes of them. The programs come from com_of, which gives an exact size
// and a first byte that keeps them from being taken for EXE files.
Bytes com_of(std::size_t size) {
    Bytes b = test_data(size, 17);
    if (!b.empty()) b[0] = 0xEB;  // never "MZ"
    return b;
}

TEST(PcComPack, SizeLimit) {
    struct Case {
        int method;
        bool verify;
        std::uint32_t work;
    };
    // Verifying needs 512 bytes of work space with either method; without it method 1 needs 384
    // and method 2 none.
    for (const Case& c : {Case{2, false, 0}, Case{1, false, 384}, Case{2, true, 512}, Case{1, true, 512}}) {
        const TypeRun run = set_pc_run(c.method, 0, c.verify);
        EXPECT_EQ(pc_work_allowance(c.method, c.verify), c.work);
        // 0xFEFE bytes pass the first test and fail the second; one more
        // fails the first.
        EXPECT_EQ(pack_pc(run, com_of(kComLimit)).status, ST_CANT_PACK);
        EXPECT_EQ(pack_pc(run, com_of(kComLimit + 1)).status, ST_CANT_PACK);
        const std::uint32_t n = run.stub("COM").length();
        // The largest program that still fits. With a stub of 400 bytes, method 1 and no
        // verifying, it would be 65278 - 400 - 64 - 384 = 64430 bytes; one byte more must be
        // refused.
        const std::uint32_t fits = kComLimit - n - 64 - c.work;
        PackOutcome p = pack_pc(run, com_of(fits));
        EXPECT_EQ(p.status, ST_OK) << "method " << c.method << " v " << c.verify;
        EXPECT_TRUE(p.checked);
        EXPECT_EQ(pack_pc(run, com_of(fits + 1)).status, ST_CANT_PACK);
    }
}

TEST(PcComPack, LayoutAndRoundTrip) {
    for (int method : {1, 2}) {
        // A key together with verifying selects the KV stubs named below.
        const TypeRun run = set_pc_run(method, 0x1111, true);
        Bytes program = com_of(20000);
        PackOutcome p = pack_pc(run, program);
        ASSERT_EQ(p.status, ST_OK);
        ASSERT_TRUE(p.checked);
        // The stub unchanged, then the block.
        const Stub stub = run.stub("COM");
        const std::uint32_t n = stub.length();
        EXPECT_EQ(n % 2, 0u);
        EXPECT_EQ(p.stub_name, method == 1 ? "COM_1KV.BIN" : "COM_2KV.BIN");
        EXPECT_EQ(p.stub_length, n);
        ASSERT_GT(p.file.size(), n + kPackedHeaderSize);
        EXPECT_TRUE(std::equal(stub.body(), stub.body() + n, p.file.begin()));
        // The block starts right at the stub's end, and its fourth byte is the method number.
        EXPECT_EQ(p.file[n], 'Q');
        EXPECT_EQ(p.file[n + 3], method);
        int status = -1;
        EXPECT_EQ(unpack_pc(run, p.file, &status), program);
        EXPECT_EQ(status, ST_OK);
    }
}

TEST(PcComPack, TinyFilesAndFilesNeverPacked) {
    const TypeRun run = set_pc_run(2, 0, false);
    for (std::size_t size : {1u, 10u, 18u}) EXPECT_EQ(pack_pc(run, com_of(size)).status, ST_CANT_PACK) << size;
    // Forty zeros do pack, so a small size alone does not bring a refusal.
    Bytes zeros(40, 0);
    EXPECT_EQ(pack_pc(run, zeros).status, ST_OK);
    int status = -1;
    unpack_pc(run, com_of(5000), &status);
    EXPECT_EQ(status, ST_NOT_PACKED);
    unpack_pc(run, Bytes{}, &status);
    EXPECT_EQ(status, ST_NOT_PACKED);
    // A block whose packed bytes were damaged.
    PackOutcome p = pack_pc(run, com_of(5000));
    ASSERT_EQ(p.status, ST_OK);
    // The block ends the file, so this flips a bit in its packed data and leaves stub and block
    // header intact; the file is still recognised and only the CRC fails.
    p.file[p.file.size() - 5] ^= 1;
    unpack_pc(run, p.file, &status);
    EXPECT_EQ(status, ST_PACKED_CRC);
}

}  // namespace
}  // namespace vel::test
