// COM programs packed with every COM stub run as their originals do.
#include <gtest/gtest.h>

#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

// Assembles one COM program around 20000 bytes of test data, packs it with every mix of method,
// key, verifying and best packing (2 x 2 x 4 = 16 packed files), and compares a run of each with a
// run of the original. An empty string from compare_runs means no difference.
TEST(PcComRun, SelfSummingProgram) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    Bytes program = assemble("selfsum.asm", {"DATA=" + data_file(test_data(20000, 1))});
    ASSERT_FALSE(program.empty());
    for (int method : {1, 2}) {
        for (std::uint16_t key : {0, 0x5A3C}) {
            for (int variant = 0; variant < 4; ++variant) {
                // Bit 0 is verifying and bit 1 best packing, so variant 2 is best without
                // verifying.
                const bool verify = variant & 1;
                const bool best = variant & 2;  // best packing
                TypeRun run = set_pc_run(method, key, verify);
                run.job.pack.best = best;
                PackOutcome p = pack_pc(run, program);
                ASSERT_EQ(p.status, 0);
                EXPECT_TRUE(p.checked);
                EXPECT_LT(p.file.size(), program.size());
                EXPECT_EQ(compare_runs(program, p.file), "") << "method " << method << " key " << key << " v " << verify << " best " << best;
            }
        }
    }
}

}  // namespace
}  // namespace vel::test
