// What packed PC programs do when something is wrong: the V stubs' CRC and
// self-checks on the emulated machine, and the key rules of unpacking.
#include <gtest/gtest.h>

#include "codec/packed_format.hpp"
#include "targets/carried_stub.hpp"
#include "targets/stub_library.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

const char kPath[] = "C:\\VELTEST\\PROG.EXE";

Bytes com_program() {
    std::string error;
    Bytes p = assemble("selfsum.asm", {"DATA=" + data_file(test_data(6000, 11))}, &error);
    EXPECT_FALSE(p.empty()) << error;
    return p;
}

Bytes exe_program() {
    std::string error;
    Bytes flat = assemble("multiseg.asm", {"BLOCKS=6", "DATA=" + data_file(test_data(20000, 12))}, &error);
    EXPECT_FALSE(flat.empty()) << error;
    return flat.empty() ? Bytes{} : exe_from_flat(flat);
}

// Where the packed block of a packed PC program starts.
std::size_t block_at(const Bytes& packed, bool exe) {
    return exe ? 32u + le16(packed, 0x28) : carried_stub(packed.data(), packed.size()).length;
}

DosRun run_packed(const Bytes& packed, bool exe, int dos_major = 5, const Bytes& on_disk = {},
                  const std::string& path = kPath) {
    DosOptions o;
    o.dos_major = dos_major;
    o.file_on_disk = on_disk;
    o.program_path = path;
    o.minimum_memory = true;
    return run_dos(packed, exe, o);
}

struct Damage {
    const char* what;
    // Offset from the block's start of the byte flipped: a byte of the
    // packed stream, or the header's unpacked CRC.
    bool in_stream;
};

const Damage kDamages[] = {{"a packed byte", true}, {"the unpacked CRC", false}};

Bytes damaged(const Bytes& packed, bool exe, const Damage& d) {
    Bytes b = packed;
    std::size_t at = block_at(b, exe);
    if (d.in_stream)
        at += kPackedHeaderSize + be32(b, at + 8) / 2;
    else
        at += 12;
    b[at] ^= 0x21;
    return b;
}

TEST(PcComFailure, DamagedVProgramSaysBadCrc) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    Bytes program = com_program();
    ASSERT_FALSE(program.empty());
    for (int method : {1, 2}) {
        for (std::uint16_t key : {0, 0x4B1D}) {
            TypeRun run = set_pc_run(method, key, true);
            PackOutcome p = pack_pc(run, program);
            ASSERT_EQ(p.status, ST_OK);
            for (const Damage& d : kDamages) {
                DosRun r = run_packed(damaged(p.file, false, d), false);
                EXPECT_EQ(r.error, "") << d.what;
                EXPECT_TRUE(r.exited) << d.what;
                EXPECT_EQ(r.output, "Bad CRC\r\n") << "method " << method << " key " << key << ", " << d.what;
                EXPECT_EQ(r.exit_code, 255) << d.what;
            }
        }
    }
}

TEST(PcExeFailure, DamagedVProgramSaysCrcCheckFailed) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    Bytes program = exe_program();
    ASSERT_FALSE(program.empty());
    for (int method : {1, 2}) {
        for (std::uint16_t key : {0, 0x4B1D}) {
            TypeRun run = set_pc_run(method, key, true);
            PackOutcome p = pack_pc(run, program);
            ASSERT_EQ(p.status, ST_OK);
            for (const Damage& d : kDamages) {
                DosRun r = run_packed(damaged(p.file, true, d), true);
                EXPECT_EQ(r.error, "") << d.what;
                EXPECT_EQ(r.output, std::string("CRC Check Failed: ") + kPath + "\r\n")
                    << "method " << method << " key " << key << ", " << d.what;
                EXPECT_EQ(r.exit_code, 255) << d.what;
            }
            // Below DOS 3 the environment carries no path: the message ends
            // where it would stand.
            DosRun r = run_packed(damaged(p.file, true, kDamages[0]), true, 2);
            EXPECT_EQ(r.output, "CRC Check Failed: \r\n");
            EXPECT_EQ(r.exit_code, 255);
        }
    }
}

// The self-check reads the program's own file by the path in its
// environment: a header other than the packer wrote, a file it cannot open
// or one too short to hold a header is a virus check failure.
TEST(PcExeFailure, ChangedHeaderSaysVirusCheckFailed) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    Bytes program = exe_program();
    ASSERT_FALSE(program.empty());
    const std::string virus = std::string("Virus Check Failed: ") + kPath + "\r\n";
    for (int method : {1, 2}) {
        TypeRun run = set_pc_run(method, 0, true);
        PackOutcome p = pack_pc(run, program);
        ASSERT_EQ(p.status, ST_OK);

        // Grown by a page, as a program that something has attached itself
        // to: it still loads and runs the stub.
        Bytes grown = p.file;
        grown.resize(grown.size() + 512, 0x90);
        grown[4] = static_cast<std::uint8_t>(le16(grown, 4) + 1);
        DosRun r = run_packed(grown, true);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.output, virus) << "method " << method << ": pages changed";
        EXPECT_EQ(r.exit_code, 255);

        // The file on disk starts elsewhere than the stub's entry point.
        Bytes moved_entry = p.file;
        moved_entry[0x14] = 0x40;
        r = run_packed(p.file, true, 5, moved_entry);
        EXPECT_EQ(r.output, virus) << "method " << method << ": entry point changed";
        EXPECT_EQ(r.exit_code, 255);

        // The last-page word alone.
        Bytes last_page = p.file;
        last_page[2] ^= 0x01;
        r = run_packed(p.file, true, 5, last_page);
        EXPECT_EQ(r.output, virus) << "method " << method << ": last-page bytes changed";

        // A file of fewer than 32 bytes.
        r = run_packed(p.file, true, 5, Bytes(p.file.begin(), p.file.begin() + 20));
        EXPECT_EQ(r.output, virus) << "method " << method << ": short file";
        EXPECT_EQ(r.exit_code, 255);

        // The path in the environment names no file there is.
        DosOptions o;
        o.minimum_memory = true;
        o.program_file_missing = true;
        r = run_dos(p.file, true, o);
        EXPECT_EQ(r.output, virus) << "method " << method << ": no file";
        EXPECT_EQ(r.exit_code, 255);
    }
}

// DOS 2 gives no path: the self-check is skipped and the program runs, even
// from a file whose header was changed.
TEST(PcExeFailure, SelfCheckIsSkippedBelowDos3) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    Bytes program = exe_program();
    ASSERT_FALSE(program.empty());
    for (int method : {1, 2}) {
        TypeRun run = set_pc_run(method, 0, true);
        PackOutcome p = pack_pc(run, program);
        ASSERT_EQ(p.status, ST_OK);
        CompareOptions c;
        c.dos_major = 2;
        EXPECT_EQ(compare_runs(program, p.file, c), "") << "method " << method;
        Bytes moved_entry = p.file;
        moved_entry[0x14] = 0x40;
        DosRun on5 = run_packed(p.file, true, 5, moved_entry);
        DosRun on2 = run_packed(p.file, true, 2, moved_entry);
        EXPECT_EQ(on5.exit_code, 255);
        EXPECT_NE(on2.exit_code, 255);
        EXPECT_TRUE(on2.exited);
        EXPECT_EQ(on2.output.find("Check Failed"), std::string::npos) << on2.output;
    }
}

// The key is stored in the packed stream: the stub needs nothing more, but
// unpacking asks for the key that packed it.
TEST(PcKeyedUnpack, OnlyItsOwnKeyUnpacks) {
    Bytes com = test_data(5000, 21);
    com[0] = 0xE9;
    Bytes exe = exe_from_image(test_data(9000, 22), 64);
    for (const Bytes* program : {&com, &exe}) {
        for (int method : {1, 2}) {
            TypeRun run = set_pc_run(method, 0x7E57, false);
            PackOutcome p = pack_pc(run, *program);
            ASSERT_EQ(p.status, ST_OK);
            ASSERT_TRUE(p.checked);
            int status = -1;
            Bytes back = unpack_pc(run, p.file, &status);
            EXPECT_EQ(status, ST_OK);
            TypeRun other_key = run;
            other_key.job.unpack.key = 0x7E58;
            unpack_pc(other_key, p.file, &status);
            EXPECT_EQ(status, ST_WRONG_KEY) << "method " << method;
            other_key.job.unpack.key = 0;
            unpack_pc(other_key, p.file, &status);
            EXPECT_EQ(status, ST_KEY_REQUIRED) << "method " << method;
        }
    }
}

}  // namespace
}  // namespace vel::test
