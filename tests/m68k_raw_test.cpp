// Raw 68000 code packed with every MC68 stub runs as its original does: the
// packed file, called at any even address, unpacks the code over itself and
// enters it at the exec offset with every register as it was called with.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "codec/block_packer.hpp"
#include "codec/crc16.hpp"
#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "targets/raw_68000.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"
#include "tests/support/capture_stdout.hpp"
#include "tests/support/m68k_machine.hpp"
#include "tests/support/pc_support.hpp"
#include "tests/support/run_vel.hpp"
#include "tests/support/type_runs.hpp"

namespace vel::test {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The job of "p -fm -m<method> [-k<key>] [-v] [-e<offset>]".
TypeRun set_68000_run(int method, std::uint16_t key, bool verify, std::uint32_t exec_offset = 0) {
    TypeRun run = type_pack_run(TYPE_68000, "MC68", method, key, verify);
    run.job.exec_offset = exec_offset;
    return run;
}

using Packed = TypePacked;
Packed pack_68000_file(const TypeRun& run, const Bytes& code) { return pack_as_type(run, code); }
Bytes unpack_68000_file(const TypeRun& run, const Bytes& packed, int* status) {
    return unpack_as_type(run, packed, status);
}

// The test program: its data, then its code at the returned exec offset.
Bytes sum_program(std::size_t data_size, std::uint32_t seed, std::uint32_t* entry) {
    Bytes data = test_data(data_size, seed);
    if (data.size() % 2) data.push_back(0);
    std::string error;
    Bytes code = assemble_m68k(read_text(VEL_SOURCE_DIR "/tests/m68k_programs/raw_sum.s"), {{"data.bin", data}}, &error);
    EXPECT_FALSE(code.empty()) << error;
    *entry = static_cast<std::uint32_t>(data.size());
    return code;
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

// The first difference between entering the original at load + entry and
// the packed file's jump there; empty when there is none.
std::string start_difference(const M68kRun& original, const M68kRun& packed, const Bytes& code) {
    if (!original.error.empty()) return "original: " + original.error;
    if (!packed.snapshot_taken) return "packed: never entered the code; " + packed.error;
    for (std::size_t i = 0; i < code.size(); ++i)
        if (packed.memory[i] != code[i]) return "code differs at offset " + hex(static_cast<std::uint32_t>(i));
    for (int i = 0; i < 8; ++i) {
        if (original.regs.d[i] != packed.regs.d[i]) return "D" + std::to_string(i) + " " + hex(packed.regs.d[i]);
        if (original.regs.a[i] != packed.regs.a[i]) return "A" + std::to_string(i) + " " + hex(packed.regs.a[i]);
    }
    if ((original.regs.sr & 0xFF00) != (packed.regs.sr & 0xFF00)) return "SR " + hex(packed.regs.sr);
    if (!packed.error.empty()) return "packed, after entering the code: " + packed.error;
    return {};
}

constexpr std::uint32_t kLoad = 0x20000;

// The original entered directly, and the packed file called at load up to
// its jump into the code and on to the end.
std::string compare_raw(const Bytes& code, std::uint32_t entry, const Bytes& packed_file, std::uint32_t load,
                        std::uint64_t* instructions = nullptr) {
    M68kOptions o;
    o.snapshot_at_start = true;
    M68kRun original = run_raw_68000(code, load, entry, o);
    M68kOptions po;
    po.stop = true;
    po.stop_pc = load + entry;
    po.keep_from = load;
    po.keep_length = static_cast<std::uint32_t>(code.size()) + 64;
    M68kRun packed = run_raw_68000(packed_file, load, 0, po);
    std::string d = start_difference(original, packed, code);
    if (!d.empty()) return d;
    // The stream and the decoder are wiped behind the code.
    for (std::size_t i = code.size(); i < code.size() + 64; ++i)
        if (packed.memory[i] != 0) return "byte " + hex(static_cast<std::uint32_t>(i)) + " behind the code is not 0";
    if (!original.exited || !packed.exited) return "did not return";
    if (original.output != packed.output) return "output " + packed.output + " against " + original.output;
    if (original.exit_code != packed.exit_code) return "exit code " + hex(static_cast<std::uint32_t>(packed.exit_code));
    if (instructions) *instructions = packed.instructions_to_snapshot;
    return {};
}

TEST(M68kRawRun, EveryStubEntersTheCodeAsCalled) {
    if (!m68k_machine_available() || !m68k_tools_available()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    std::uint32_t entry = 0;
    Bytes code = sum_program(9000, 3, &entry);
    ASSERT_FALSE(code.empty());
    {
        M68kOptions o;
        M68kRun r = run_raw_68000(code, kLoad, entry, o);
        ASSERT_TRUE(r.exited) << r.error;
        ASSERT_NE(r.exit_code, 0xFFFF) << "the machine's entry registers";
        ASSERT_EQ(r.output.size(), 7u) << r.output;
    }
    for (int method : {1, 2}) {
        for (std::uint16_t key : {0, 0xC35A}) {
            for (int variant = 0; variant < 4; ++variant) {
                TypeRun run = set_68000_run(method, key, variant & 1, entry);
                run.job.pack.best = variant & 2;  // best packing
                Packed p = pack_68000_file(run, code);
                ASSERT_EQ(p.status, ST_OK) << run.stub().name;
                EXPECT_TRUE(p.checked) << run.stub().name;
                EXPECT_LT(p.file.size(), code.size());
                for (std::uint32_t load : {kLoad, kLoad + 0x1236})
                    EXPECT_EQ(compare_raw(code, entry, p.file, load), "")
                        << run.name() << " at " << hex(load);
            }
        }
    }
}

// A V stub never enters damaged code: it returns to its caller with D0 = -1
// and every other register as it was called with.
TEST(M68kRawRun, VerifyingStubsReturnOnBadCrc) {
    if (!m68k_machine_available() || !m68k_tools_available()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    std::uint32_t entry = 0;
    Bytes code = sum_program(3000, 5, &entry);
    ASSERT_FALSE(code.empty());
    for (int method : {1, 2}) {
        const TypeRun run = set_68000_run(method, 0x1234, true, entry);
        const std::uint32_t n = run.stub().length();
        Packed p = pack_68000_file(run, code);
        ASSERT_EQ(p.status, ST_OK);
        Bytes stream_damaged = p.file;
        stream_damaged[n + kPackedHeaderSize + 100] ^= 0x04;
        Bytes crc_damaged = p.file;
        crc_damaged[n + 13] ^= 0x01;  // the unpacked CRC
        for (const Bytes* file : {&stream_damaged, &crc_damaged}) {
            M68kOptions o;
            o.stop = true;
            o.stop_pc = kLoad + entry;
            M68kRun r = run_raw_68000(*file, kLoad, 0, o);
            EXPECT_EQ(r.error, "");
            EXPECT_FALSE(r.snapshot_taken) << run.stub().name;
            ASSERT_TRUE(r.exited);
            EXPECT_EQ(r.exit_regs.d[0], 0xFFFFFFFFu);
            M68kRegs want = raw_entry_registers();
            for (int i = 1; i < 8; ++i) EXPECT_EQ(r.exit_regs.d[i], want.d[i]) << "D" << i;
            for (int i = 0; i < 7; ++i) EXPECT_EQ(r.exit_regs.a[i], want.a[i]) << "A" << i;
            EXPECT_EQ(r.exit_regs.a[7], kRawStackTop);  // the return address popped
            EXPECT_EQ(r.output, "");
        }
    }
}

// The command line end to end: "p -fm -e..." packs a file that runs, and
// "u -fm" gives the code back.
TEST(M68kRawCommand, PackRunUnpack) {
    if (!m68k_machine_available() || !m68k_tools_available()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    std::uint32_t entry = 0;
    Bytes code = sum_program(6000, 8, &entry);
    ASSERT_FALSE(code.empty());
    TempDir dir;
    write_file(dir.file("CODE.BIN"), code);
    char offset[16];
    std::snprintf(offset, sizeof offset, "-e0x%X", entry);
    RunResult r = run_vel({"p", "-fm", "-m1", "-k4660", "-v", offset, "CODE.BIN"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    Bytes packed = read_file(dir.file("CODE.BIN"));
    ASSERT_LT(packed.size(), code.size()) << r.out;
    EXPECT_EQ(compare_raw(code, entry, packed, kLoad), "");
    r = run_vel({"u", "-fm", "-k4660", "CODE.BIN"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(dir.file("CODE.BIN")), code);
}

TEST(M68kRawFile, LayoutAndUnpacking) {
    Bytes code = test_data(5000, 11);
    for (int method : {1, 2}) {
        const TypeRun run = set_68000_run(method, 0, false, 0x1C);
        const Stub stub = run.stub();
        const std::uint32_t n = stub.length();
        Packed p = pack_68000_file(run, code);
        ASSERT_EQ(p.status, ST_OK);
        EXPECT_TRUE(p.checked);
        ASSERT_GT(p.file.size(), n + kPackedHeaderSize);
        // The stub less its last 4 bytes, the exec offset, then the block.
        EXPECT_TRUE(std::equal(p.file.begin(), p.file.begin() + n - 4, stub.body()));
        EXPECT_EQ(Bytes(p.file.begin() + n - 4, p.file.begin() + n), (Bytes{0, 0, 0, 0x1C}));
        EXPECT_EQ(Bytes(p.file.begin() + n, p.file.begin() + n + 4), (Bytes{'Q', 'Z', 'V', static_cast<std::uint8_t>(method)}));
        int status = -1;
        EXPECT_EQ(unpack_68000_file(run, p.file, &status), code);
        EXPECT_EQ(status, ST_OK);
        // The check holds the exec offset to the run's.
        TypeRun other_offset = run;
        other_offset.job.exec_offset = 0x1E;
        MemoryStream original(code);
        MemoryStream packed(p.file);
        EXPECT_FALSE(check_68000({original, packed}, other_offset.job));
    }
    int status = -1;
    EXPECT_TRUE(unpack_68000_file(set_68000_run(1, 0, false), test_data(3000, 2), &status).empty());
    EXPECT_EQ(status, ST_NOT_PACKED);
}

TEST(M68kRawFile, EighteenBytesOrLessAreRefused) {
    // (Only -s lets them reach the packer.)
    const TypeRun run = set_68000_run(2, 0, false);
    for (std::size_t size : {0, 1, 18}) {
        Packed p = pack_68000_file(run, Bytes(size, 0x4E));
        EXPECT_EQ(p.status, ST_CANT_PACK) << size;
    }
}

// A method-1 stub decodes as many chunks as the header's count byte says,
// 0 standing for 256: a block of more chunks would stop short on the
// machine, so it is refused; method 2 ends its stream with a code instead.
// Short chunks make such a block of a test's size.
TEST(M68kRawFile, Method1BlocksOfMoreChunksThanTheStubCountsAreRefused) {
    constexpr std::uint32_t kChunk = 512;
    struct Case {
        int method;
        std::size_t size;  // in chunk lengths
        bool within;       // within the stub's reach: method 2, or at most 256 chunks
    };
    const Case cases[] = {{1, 150, true}, {1, 300, false}, {2, 300, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << ", " << c.size << " chunk lengths");
        TypeRun run = set_68000_run(c.method, 0, false);
        run.job.pack.block_size = kChunk;
        const Bytes code = test_data(c.size * kChunk, 5);
        // The block the packer makes of the code, and its chunks.
        MemoryStream in(code), block, items;
        const auto length = static_cast<std::uint32_t>(code.size());
        const std::uint32_t chunks = pack_block(in, block, items, length, length, run.job.pack).chunk_count;
        if (c.method == 1) {
            ASSERT_EQ(chunks <= 256, c.within) << chunks << " chunks";
        } else {
            ASSERT_GT(chunks, 256u);
        }

        const Packed p = pack_68000_file(run, code);
        EXPECT_EQ(p.status, c.within ? ST_OK : ST_CANT_PACK);
        if (!c.within) continue;
        int status = -1;
        EXPECT_EQ(unpack_68000_file(run, p.file, &status), code);
        EXPECT_EQ(status, ST_OK);
    }
}

}  // namespace
}  // namespace vel::test
