// EXE programs packed with every EXE stub run as their originals do, and
// unpack to EXE files that load as the originals do.
#include <gtest/gtest.h>

#include "codec/packed_format.hpp"
#include "targets/pc_exe.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

struct Stub {
    int method;
    std::uint16_t key;
    bool verify;
    bool best = false;  // best packing
};

const Stub kAllStubs[] = {{1, 0, false}, {1, 0, true}, {1, 0x5A3C, false}, {1, 0x5A3C, true},
                          {2, 0, false}, {2, 0, true}, {2, 0x5A3C, false}, {2, 0x5A3C, true},
                          {1, 0, false, true}, {1, 0x5A3C, true, true}, {2, 0, false, true}, {2, 0x5A3C, true, true}};

std::string name(const Stub& s) {
    return "method " + std::to_string(s.method) + (s.key ? " K" : "") + (s.verify ? " V" : "") + (s.best ? " best" : "");
}

// Packs with the stub, runs the packed program against the original and
// unpacks it again.
void pack_run_unpack(const Bytes& program, const Stub& s, int want_status = ST_OK) {
    TypeRun run = set_pc_run(s.method, s.key, s.verify);
        run.job.pack.best = s.best;
    PackOutcome p = pack_pc(run, program);
    ASSERT_EQ(p.status, want_status) << name(s);
    EXPECT_TRUE(p.checked) << name(s);
    EXPECT_LT(p.file.size(), program.size()) << name(s);
    EXPECT_EQ(compare_runs(program, p.file), "") << name(s);
    int status = -1;
    Bytes back = unpack_pc(run, p.file, &status);
    EXPECT_EQ(status, ST_OK) << name(s);
    EXPECT_TRUE(exe_loads_identically(program, back)) << name(s);
}

Bytes multiseg(const std::vector<std::string>& defines, std::uint32_t seed) {
    std::vector<std::string> d = defines;
    d.push_back("DATA=" + data_file(test_data(200000, seed)));
    std::string error;
    Bytes flat = assemble("multiseg.asm", d, &error);
    EXPECT_FALSE(flat.empty()) << error;
    return flat;
}

TEST(PcExeRun, MultiSegmentProgramWithEveryStub) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    Bytes flat = multiseg({}, 2);
    ASSERT_FALSE(flat.empty());
    Bytes program = exe_from_flat(flat);
    for (const Stub& s : kAllStubs) pack_run_unpack(program, s);
}

// The stack inside the image, a header far larger than its table and an
// overlay behind the image.
TEST(PcExeRun, StackInImageLargeHeaderAndOverlay) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    Bytes flat = multiseg({"STACK_IN_IMAGE", "BLOCKS=20"}, 3);
    ASSERT_FALSE(flat.empty());
    Bytes program = exe_from_flat(flat, 0x100, test_data(3000, 4));
    for (const Stub& s : {kAllStubs[3], kAllStubs[4]}) pack_run_unpack(program, s, ST_OVERLAY);
}

}  // namespace
}  // namespace vel::test
