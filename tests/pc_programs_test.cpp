// More programs packed with every PC stub, run against their originals on
// the emulated 8086: compiled C programs, COM programs as large as each COM
// stub allows, and an EXE whose relocations lie 1 byte apart.
#include <gtest/gtest.h>

#include "codec/packed_format.hpp"
#include "targets/pc_com.hpp"
#include "targets/pc_work.hpp"
#include "targets/pc_exe.hpp"
#include "targets/stub_library.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

// One stub variant under test. A key of 0 stands for no key, and best has a default so that rows
// of the table below may leave it out.
struct Stub {
    int method;
    std::uint16_t key;
    bool verify;
    bool best = false;  // best packing
};

// The first eight rows cross both methods with key or no key and verify or not, under normal
// packing. The last four repeat each method with best packing, but only with both options off or
// both on.
const Stub kAllStubs[] = {{1, 0, false}, {1, 0, true}, {1, 0x5A3C, false}, {1, 0x5A3C, true},
                          {2, 0, false}, {2, 0, true}, {2, 0x5A3C, false}, {2, 0x5A3C, true},
                          {1, 0, false, true}, {1, 0x5A3C, true, true}, {2, 0, false, true}, {2, 0x5A3C, true, true}};

// Labels a failed check with its variant: {1, 0x5A3C, true, true} gives "method 1 K V best".
std::string name(const Stub& s) {
    return "method " + std::to_string(s.method) + (s.key ? " K" : "") + (s.verify ? " V" : "") + (s.best ? " best" : "");
}

// Two C programs for the small model of bcc: arithmetic and formatted
// output, and strings, sorting and the heap.
const char kSumProgram[] = R"(#include <stdio.h>
static unsigned table[300];
static const char *const names[] = {"alpha", "beta", "gamma", "delta"};
int main(argc, argv) int argc; char **argv; {
    unsigned i, sum = 0;
    for (i = 0; i < 300; ++i) table[i] = i * 7919u + (i >> 3);
    for (i = 0; i < 300; ++i) sum = (sum << 1 | sum >> 15) ^ table[i];
    printf("sum %u args %d\n", sum, argc);
    for (i = 0; i < 4; ++i) printf("%s=%x%c", names[i], table[i * 50], i == 3 ? '\n' : ' ');
    return (int)(sum & 0x7F);
}
)";

// Exit codes 2 and 3 mark a failed allocation and a wrong order. strtok cuts the line in place at
// its first space, so the length printed at the end is 3, that of "min".
const char kSortProgram[] = R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static unsigned long seed = 12345;
static unsigned next() { seed = seed * 1103515245L + 12345; return (unsigned)(seed >> 16) & 0x7FFF; }
static void sort(v, n) unsigned *v; unsigned n; {
    unsigned gap, i, j, t;
    for (gap = n / 2; gap > 0; gap /= 2)
        for (i = gap; i < n; ++i)
            for (j = i; j >= gap && v[j - gap] > v[j]; j -= gap) { t = v[j]; v[j] = v[j - gap]; v[j - gap] = t; }
}
int main() {
    unsigned n = 700, i, *v = (unsigned *)malloc(n * sizeof(unsigned));
    char line[80], *words;
    unsigned long total = 0;
    if (!v) { printf("no memory\n"); return 2; }
    for (i = 0; i < n; ++i) v[i] = next();
    sort(v, n);
    for (i = 1; i < n; ++i) if (v[i - 1] > v[i]) { printf("unsorted at %u\n", i); return 3; }
    for (i = 0; i < n; ++i) total += v[i];
    sprintf(line, "min %u max %u median %u total %lu", v[0], v[n - 1], v[n / 2], total);
    words = strtok(line, " ");
    while (words) { printf("[%s]", words); words = strtok((char *)0, " "); }
    printf("\nlength %d\n", (int)strlen(line));
    free(v);
    return 0;
}
)";

TEST(PcPrograms, CompiledCProgramsWithEveryComStub) {
    if (!dos_machine_available() || !bcc_available()) GTEST_SKIP() << "needs unicorn and bcc";
    for (const char* source : {kSumProgram, kSortProgram}) {
        std::string error;
        Bytes program = compile_c(source, &error);
        // A failed compile ends the whole test here, with the compiler's message, before any stub
        // is tried.
        ASSERT_FALSE(program.empty()) << error;
        for (const Stub& s : kAllStubs) {
            TypeRun run = set_pc_run(s.method, s.key, s.verify);
        // set_pc_run takes no argument for best packing, so it is set on the finished run before
        // packing.
        run.job.pack.best = s.best;
            PackOutcome p = pack_pc(run, program);
            ASSERT_EQ(p.status, ST_OK) << name(s);
            EXPECT_TRUE(p.checked) << name(s);
            // compare_runs reports a difference as text, so an empty string means that both
            // programs behaved alike.
            EXPECT_EQ(compare_runs(program, p.file), "") << name(s);
            int status = -1;
            // A COM program has to come back byte for byte, unlike the EXE test below, which
            // compares how the files load.
            EXPECT_EQ(unpack_pc(run, p.file, &status), program) << name(s);
            EXPECT_EQ(status, ST_OK);
        }
    }
}

// The largest program each COM stub packs: its stream, decoder and work
// area fill the segment up to the stack.
TEST(PcPrograms, ComProgramsAtTheSizeLimit) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    // More than a 64 KiB segment holds, so the slices taken below stay inside the data.
    const Bytes data = test_data(70000, 8);
    // Assembled with 100 data bytes only to measure the rest: base.size() - 100 is the size of the
    // program without its data.
    Bytes base = assemble("selfsum.asm", {"DATA=" + data_file(Bytes(data.begin(), data.begin() + 100))});
    ASSERT_FALSE(base.empty());
    for (const Stub& s : kAllStubs) {
        TypeRun run = set_pc_run(s.method, s.key, s.verify);
        run.job.pack.best = s.best;
        // The limit differs between variants, since both the stub's length and its work allowance
        // are taken off.
        const std::uint32_t limit =
            kComLimit - run.stub("COM").length() - 64 - pc_work_allowance(s.method, s.verify);
        // Down from the limit of the size tests to the first that packs.
        Bytes program;
        // Declared outside the loop, like the program, so that the last attempt is still there for
        // the checks after it.
        PackOutcome p;
        // Tries at most 100 sizes, from limit down to limit - 99.
        for (std::uint32_t size = limit; size > limit - 100; --size) {
            // With a base of 400 bytes, 300 are not data, so a size of 60000 needs 59700 data
            // bytes. The assertion below confirms that the program grows one byte per data byte.
            std::size_t fill = size - (base.size() - 100);
            program = assemble("selfsum.asm", {"DATA=" + data_file(Bytes(data.begin(), data.begin() + fill))});
            ASSERT_EQ(program.size(), size);
            p = pack_pc(run, program);
            if (p.status == ST_OK) break;
        }
        // If no size packed, p still holds the last refusal and the test stops here.
        ASSERT_EQ(p.status, ST_OK) << name(s);
        EXPECT_GT(program.size(), limit - 100) << name(s);
        EXPECT_TRUE(p.checked);
        EXPECT_EQ(compare_runs(program, p.file), "") << name(s) << ", " << program.size() << " bytes";
        // One byte more than the size tests allow is refused.
        Bytes larger = program;
        // Pads with 1 to 100 zeros, depending on where the loop stopped: a program of limit - 3
        // bytes gets four.
        larger.resize(limit + 1, 0);
        EXPECT_EQ(pack_pc(run, larger).status, ST_CANT_PACK) << name(s);
    }
}

TEST(PcPrograms, RelocationsOneByteApartWithEveryExeStub) {
    if (!dos_machine_available() || !nasm_available()) GTEST_SKIP() << "needs unicorn and nasm";
    std::string error;
    Bytes flat = assemble("relocrun.asm", {"RUN=300"}, &error);
    ASSERT_FALSE(flat.empty()) << error;
    Bytes program = exe_from_flat(flat);
    for (const Stub& s : kAllStubs) {
        TypeRun run = set_pc_run(s.method, s.key, s.verify);
        run.job.pack.best = s.best;
        PackOutcome p = pack_pc(run, program);
        // Has to stop the test on failure, because the packed file is indexed below without a
        // bounds check.
        ASSERT_EQ(p.status, ST_OK) << name(s);
        EXPECT_TRUE(p.checked) << name(s);
        // 300 entries: a group of 255 and one of 45.
        const std::size_t n = p.stub_length;
        // The table starts right behind the stub. Each group takes 3 bytes plus one per entry and
        // begins with its count, so the counts lie at n and n + 258, and the zero that ends the
        // table at n + 306.
        EXPECT_EQ(p.file[n], 255) << name(s);
        EXPECT_EQ(p.file[n + 3 + 255], 45) << name(s);
        EXPECT_EQ(p.file[n + 3 + 255 + 3 + 45], 0) << name(s);
        EXPECT_EQ(compare_runs(program, p.file), "") << name(s);
        int status = -1;
        Bytes back = unpack_pc(run, p.file, &status);
        EXPECT_EQ(status, ST_OK);
        // Compares what the loader would produce, so the unpacked file need not match the original
        // byte for byte.
        EXPECT_TRUE(exe_loads_identically(program, back)) << name(s);
    }
}

}  // namespace
}  // namespace vel::test
