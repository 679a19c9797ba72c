// Packed PC programs on real DOS: the test programs and their packed forms,
// one run for each of the 16 PC stubs and a few failure cases, in one DOSBox
// session; each packed program must print and end as its original does.
#include <gtest/gtest.h>

#include "codec/packed_format.hpp"
#include "targets/stub_library.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// A bcc program of the small model (the same kind as the emulator tests').
const char kCProgram[] = R"(#include <stdio.h>
static unsigned table[400];
int main() {
    unsigned i, sum = 0;
    for (i = 0; i < 400; ++i) table[i] = i * 40503u + (i >> 2);
    for (i = 0; i < 400; ++i) sum = (sum << 3 | sum >> 13) ^ table[i];
    printf("C program: sum %u, table[123] %x\n", sum, table[123]);
    return (int)(sum % 200);
}
)";

struct Expect {
    std::string what;
    std::size_t original;  // index of the original program's run
    std::string output;    // expected instead of the original's, when set
    int errorlevel = -1;
};

TEST(PcDosBox, PackedProgramsRunAsTheirOriginals) {
    if (!dosbox_available()) GTEST_SKIP() << "needs dosbox";
    ASSERT_TRUE(nasm_available()) << "the DOSBox runs need nasm for their programs";
    std::string error;
    const Bytes selfsum = assemble("selfsum.asm", {"DATA=" + data_file(test_data(30000, 41))}, &error);
    ASSERT_FALSE(selfsum.empty()) << error;
    const Bytes multiseg = exe_from_flat(
        assemble("multiseg.asm", {"DATA=" + data_file(test_data(200000, 42))}, &error), 0, test_data(700, 43));
    ASSERT_GT(multiseg.size(), 1000u) << error;
    const Bytes relocrun = exe_from_flat(assemble("relocrun.asm", {"RUN=300"}, &error));
    ASSERT_GT(relocrun.size(), 1000u) << error;
    Bytes cprogram;
    if (bcc_available()) {
        cprogram = compile_c(kCProgram, &error);
        ASSERT_FALSE(cprogram.empty()) << error;
    }

    std::vector<DosBoxProgram> programs;
    std::vector<Expect> runs;
    auto add = [&](const std::string& name, const Bytes& bytes, Expect run) {
        programs.push_back({name, bytes});
        runs.push_back(std::move(run));
    };
    add("SELFSUM.COM", selfsum, {"selfsum", 0, "", -1});
    add("MULTISEG.EXE", multiseg, {"multiseg", 1, "", -1});
    add("RELOCRUN.EXE", relocrun, {"relocrun", 2, "", -1});
    if (!cprogram.empty()) add("CPROG.COM", cprogram, {"C program", 3, "", -1});

    struct Stub {
        int method;
        std::uint16_t key;
        bool verify;
        bool best = false;  // best packing
    };
    const Stub stubs[] = {{1, 0, false}, {1, 0, true}, {1, 0x5A3C, false}, {1, 0x5A3C, true},
                          {2, 0, false}, {2, 0, true}, {2, 0x5A3C, false}, {2, 0x5A3C, true},
                          {1, 0x5A3C, true, true}, {2, 0, false, true}};
    int k = 0;
    for (const Stub& s : stubs) {
        TypeRun run = set_pc_run(s.method, s.key, s.verify);
        run.job.pack.best = s.best;
        const std::string tag =
            std::to_string(s.method) + (s.key ? "K" : "") + (s.verify ? "V" : "") + (s.best ? "B" : "");
        // COM: the C program on every other stub when there is one.
        const bool c = !cprogram.empty() && k % 2 == 1;
        PackOutcome p = pack_pc(run, c ? cprogram : selfsum);
        ASSERT_EQ(p.status, ST_OK) << "COM " << tag;
        add("C" + tag + ".COM", p.file, {"COM_" + tag + (c ? " (C program)" : ""), c ? 3u : 0u, "", -1});
        // EXE: the multi-segment program with its overlay; the relocation
        // runs on two stubs.
        p = pack_pc(run, multiseg);
        ASSERT_EQ(p.status, ST_OVERLAY) << "EXE " << tag;
        add("E" + tag + ".EXE", p.file, {"EXE_" + tag, 1, "", -1});
        if (k == 0 || k == 7 || s.best) {
            p = pack_pc(run, relocrun);
            ASSERT_EQ(p.status, ST_OK) << "EXE " << tag;
            add("R" + tag + ".EXE", p.file, {"EXE_" + tag + " (relocations)", 2, "", -1});
        }
        ++k;
    }

    // Failure cases: a damaged V program of each kind, and an EXE V program
    // grown by a page.
    const TypeRun com_run = set_pc_run(2, 0, true);
    PackOutcome com = pack_pc(com_run, selfsum);
    ASSERT_EQ(com.status, ST_OK);
    Bytes bad_com = com.file;
    bad_com[com.stub_length + kPackedHeaderSize + 100] ^= 0x10;
    add("BADCRC.COM", bad_com, {"COM_2V damaged", 0, "Bad CRC\r\n", 255});
    const TypeRun exe_run = set_pc_run(1, 0, true);
    PackOutcome exe = pack_pc(exe_run, multiseg);
    ASSERT_EQ(exe.status, ST_OVERLAY);
    Bytes bad_exe = exe.file;
    const std::size_t block = 32 + le16(bad_exe, 0x28);
    bad_exe[block + kPackedHeaderSize + be32(bad_exe, block + 8) / 2] ^= 0x10;
    add("BADCRC.EXE", bad_exe, {"EXE_1V damaged", 1, "CRC Check Failed: C:\\BADCRC.EXE\r\n", 255});
    Bytes grown = exe.file;
    const std::size_t image_end = grown.size() - 700;
    grown.insert(grown.begin() + static_cast<std::ptrdiff_t>(image_end), 512, 0x90);
    grown[4] = static_cast<std::uint8_t>(le16(grown, 4) + 1);
    add("VIRUS.EXE", grown, {"EXE_1V grown", 1, "Virus Check Failed: C:\\VIRUS.EXE\r\n", 255});

    std::string log;
    std::vector<DosBoxResult> results = run_in_dosbox(programs, 120, &log);
    ASSERT_EQ(results.size(), programs.size()) << log;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Expect& r = runs[i];
        const DosBoxResult& got = results[i];
        ASSERT_TRUE(got.ran) << r.what << " did not run in DOSBox\n" << log;
        if (i == r.original) {
            // The originals themselves must have done their work.
            EXPECT_FALSE(got.output.empty()) << r.what;
            EXPECT_EQ(got.output.find("Illegal command"), std::string::npos) << r.what;
            continue;
        }
        const DosBoxResult& want = results[r.original];
        if (r.output.empty()) {
            EXPECT_EQ(got.output, want.output) << r.what;
            EXPECT_EQ(got.errorlevel, want.errorlevel) << r.what;
        } else {
            EXPECT_EQ(got.output, r.output) << r.what;
            EXPECT_EQ(got.errorlevel, r.errorlevel) << r.what;
        }
    }
    // What the originals printed, for the test's log.
    for (std::size_t i = 0; i < runs.size() && i < 4; ++i)
        if (i == runs[i].original) RecordProperty(runs[i].what, results[i].output);
}

}  // namespace
}  // namespace vel::test
