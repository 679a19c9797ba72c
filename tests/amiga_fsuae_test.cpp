// Amiga programs on an emulated Amiga (FS-UAE booting its AROS ROM), on a
// 68000 (A500) and a 68020 with its instruction cache (A1200): first the
// runner itself with small programs of its own, then packed programs, which
// must print and end exactly as their originals with every Amiga stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>

#include "tests/support/fsuae_runner.hpp"
#include "tests/support/hunk_file.hpp"
#include "tests/support/m68k_machine.hpp"
#include "tests/support/run_vel.hpp"

namespace vel::test {

// Test names and messages show the model by its name.
void PrintTo(AmigaModel model, std::ostream* os) { *os << amiga_model_name(model); }

namespace {

// Prints a line through dos.library and returns exec's version (the word at
// offset 20 of ExecBase).
const char kVersionProgram[] = R"(
        movem.l d2-d7/a2-a6,-(sp)
        move.l  4.w,a6
        move.w  20(a6),d7
        lea     dosname(pc),a1
        moveq   #0,d0
        jsr     -552(a6)            | OpenLibrary
        tst.l   d0
        beq.s   fail
        move.l  d0,a6
        jsr     -60(a6)             | Output
        move.l  d0,d1
        lea     msg(pc),a0
        move.l  a0,d2
        moveq   #msgend-msg,d3
        jsr     -48(a6)             | Write
        move.l  a6,a1
        move.l  4.w,a6
        jsr     -414(a6)            | CloseLibrary
        moveq   #0,d0
        move.w  d7,d0
        bra.s   out
fail:   moveq   #30,d0
out:    movem.l (sp)+,d2-d7/a2-a6
        rts
dosname: .asciz "dos.library"
msg:    .ascii  "exec here\n"
msgend:
        .even
)";

const char kQuietProgram[] = R"(
        moveq   #5,d0
        rts
)";

const char kIllegalProgram[] = R"(
        illegal
        rts
)";

// A program of six hunks, relocated across all of them:
//   0 code: entered; a table of pointers (relocated) to the other hunks
//   1 data: a pointer back to hunk 0, one into the BSS, the line's template
//           and a table of kTableLength bytes
//   2 BSS in chip memory: must be clear; the line is built in it
//   3 code: turns a longword into hex digits (called through a pointer)
//   4 data, short: pointers into hunks 1 and 3
//   5 data: 64 bytes, with memory for 256 (the rest must be zeros), and
//           symbol and debug blocks behind it
// It checks every pointer, the clear memory and its own segment link,
// prints "multi-hunk program: sum S flags F args N: " and its argument line
// (S a checksum of the table and hunk 5's memory, F a bit per fault, N the
// argument line's length in D0) and returns 17, or 18 on a fault.
constexpr std::uint32_t kBssLongs = 300;
constexpr std::uint32_t kLineAt = 1000;  // in the BSS
constexpr std::uint32_t kTableLength = 2048;
const std::string kTemplate = "multi-hunk program: sum ######## flags ######## args ########: ";

const char kMainHunk[] = R"(
start:  bra.w   main
ptr_msg: .long  0                       | 4: hunk 1
ptr_bss: .long  0                       | 8: hunk 2
ptr_hex: .long  0                       | 12: hunk 3
ptr_tab: .long  TABLE                   | 16: hunk 1 + TABLE
ptr_h4: .long   0                       | 20: hunk 4
ptr_h5: .long   0                       | 24: hunk 5
main:   movem.l d2-d7/a2-a6,-(sp)
        move.l  d0,d5                   | the argument line
        move.l  a0,a5
        moveq   #0,d6                   | a bit per fault
        move.l  ptr_bss(pc),a2
        move.w  #BSSLONGS-1,d1
1:      tst.l   (a2)+
        beq.s   2f
        bset    #0,d6
2:      dbra    d1,1b
        move.l  ptr_msg(pc),a2
        lea     start(pc),a1
        cmp.l   (a2),a1
        beq.s   3f
        bset    #1,d6
3:      move.l  ptr_bss(pc),d0
        addq.l  #4,d0
        cmp.l   4(a2),d0
        beq.s   4f
        bset    #2,d6
4:      move.l  ptr_h4(pc),a3
        lea     4(a2),a0
        cmp.l   (a3),a0
        beq.s   5f
        bset    #3,d6
5:      move.l  ptr_hex(pc),d0
        cmp.l   4(a3),d0
        beq.s   6f
        bset    #4,d6
6:      move.l  ptr_h5(pc),a3
        lea     64(a3),a3
        moveq   #192/4-1,d1
7:      tst.l   (a3)+
        beq.s   8f
        bset    #5,d6
8:      dbra    d1,7b
        move.l  -4(a1),d0               | our segment's link: the next one's bytes
        lsl.l   #2,d0
        addq.l  #4,d0
        cmp.l   a2,d0
        beq.s   9f
        bset    #6,d6
9:      moveq   #0,d7
        move.l  ptr_tab(pc),a3
        move.w  #TABLEN-1,d1
        bsr     sum
        move.l  ptr_h5(pc),a3
        move.w  #255,d1
        bsr     sum
        lea     8(a2),a1                | the template, into the BSS
        move.l  ptr_bss(pc),a4
        lea     LINEAT(a4),a4
        move.l  a4,a0
        move.w  #LINELEN-1,d1
10:     move.b  (a1)+,(a0)+
        dbra    d1,10b
        move.l  ptr_hex(pc),a3
        move.l  d7,d0
        lea     POSSUM(a4),a0
        jsr     (a3)
        move.l  d6,d0
        lea     POSFLAGS(a4),a0
        jsr     (a3)
        move.l  d5,d0
        lea     POSARGS(a4),a0
        jsr     (a3)
        move.l  4.w,a6
        lea     dosname(pc),a1
        moveq   #0,d0
        jsr     -552(a6)                | OpenLibrary
        tst.l   d0
        beq     nodos
        move.l  d0,a6
        jsr     -60(a6)                 | Output
        move.l  d0,d4
        move.l  d4,d1
        move.l  a4,d2
        move.l  #LINELEN,d3
        jsr     -48(a6)                 | Write
        move.l  d4,d1
        move.l  a5,d2
        move.l  d5,d3
        jsr     -48(a6)
        move.l  a6,a1
        move.l  4.w,a6
        jsr     -414(a6)                | CloseLibrary
        moveq   #17,d0
        tst.l   d6
        beq.s   done
        moveq   #18,d0
        bra.s   done
nodos:  moveq   #30,d0
done:   movem.l (sp)+,d2-d7/a2-a6
        rts
sum:    moveq   #0,d0
11:     rol.l   #5,d7
        move.b  (a3)+,d0
        add.l   d0,d7
        dbra    d1,11b
        rts
dosname: .asciz "dos.library"
        .even
)";

const char kHexHunk[] = R"(
        moveq   #7,d2
1:      rol.l   #4,d0
        move.b  d0,d1
        and.b   #15,d1
        add.b   #48,d1
        cmp.b   #57,d1
        bls.s   2f
        addq.b  #7,d1
2:      move.b  d1,(a0)+
        dbra    d2,1b
        rts
)";

Bytes be_long(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

std::uint32_t template_padded() { return static_cast<std::uint32_t>((kTemplate.size() + 3) / 4 * 4); }

Bytes table_bytes() {
    Bytes t(kTableLength);
    for (std::uint32_t i = 0; i < kTableLength; ++i) t[i] = static_cast<std::uint8_t>((i % 64) * 3 + i / 256);
    return t;
}

Bytes hunk5_data() {
    Bytes d(64);
    for (std::uint32_t i = 0; i < 64; ++i) d[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return d;
}

std::string hex8(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// What the six-hunk program prints when all is well.
std::string multi_hunk_line(const std::string& arguments) {
    std::uint32_t sum = 0;
    auto add = [&](const Bytes& bytes) {
        for (std::uint8_t b : bytes) sum = ((sum << 5) | (sum >> 27)) + b;
    };
    add(table_bytes());
    Bytes h5 = hunk5_data();
    h5.resize(256, 0);
    add(h5);
    const std::string line = arguments + "\n";
    std::string t = kTemplate;
    t.replace(t.find("########"), 8, hex8(sum));
    t.replace(t.find("########"), 8, hex8(0));
    t.replace(t.find("########"), 8, hex8(static_cast<std::uint32_t>(line.size())));
    return t + line;
}

Bytes multi_hunk_program(std::string* error) {
    const std::string defines = ".equ TABLE, " + std::to_string(8 + template_padded()) + "\n" +
                                ".equ TABLEN, " + std::to_string(kTableLength) + "\n" +
                                ".equ BSSLONGS, " + std::to_string(kBssLongs) + "\n" +
                                ".equ LINEAT, " + std::to_string(kLineAt) + "\n" +
                                ".equ LINELEN, " + std::to_string(kTemplate.size()) + "\n" +
                                ".equ POSSUM, " + std::to_string(kTemplate.find("sum ") + 4) + "\n" +
                                ".equ POSFLAGS, " + std::to_string(kTemplate.find("flags ") + 6) + "\n" +
                                ".equ POSARGS, " + std::to_string(kTemplate.find("args ") + 5) + "\n";
    const Bytes main_code = assemble_m68k(defines + kMainHunk, {}, error);
    const Bytes hex_code = assemble_m68k(kHexHunk, {}, error);
    if (main_code.empty() || hex_code.empty()) return {};
    Bytes data1 = be_long(0);
    const Bytes d = be_long(4);
    data1.insert(data1.end(), d.begin(), d.end());
    data1.insert(data1.end(), kTemplate.begin(), kTemplate.end());
    data1.resize(8 + template_padded(), 0);
    const Bytes table = table_bytes();
    data1.insert(data1.end(), table.begin(), table.end());
    Bytes data4 = be_long(4);
    const Bytes z = be_long(0);
    data4.insert(data4.end(), z.begin(), z.end());

    HunkSpec h0;
    h0.data = main_code;
    h0.relocs = {{1, {4, 16}}, {2, {8}}, {3, {12}}, {4, {20}}, {5, {24}}};
    HunkSpec h1;
    h1.type = kHunkData;
    h1.data = data1;
    h1.relocs = {{0, {0}}, {2, {4}}};
    HunkSpec h2;
    h2.type = kHunkBss;
    h2.memory_longs = kBssLongs;
    h2.mem_flags = kMemChip;
    HunkSpec h3;
    h3.data = hex_code;
    HunkSpec h4;
    h4.type = kHunkData;
    h4.data = data4;
    h4.relocs = {{1, {0}}, {3, {4}}};
    HunkSpec h5;
    h5.type = kHunkData;
    h5.data = hunk5_data();
    h5.memory_longs = 64;
    h5.symbols = true;
    h5.debug = true;
    return write_hunk_file({h0, h1, h2, h3, h4, h5});
}

std::string amiga_source(const std::string& name) {
    std::ifstream f(std::string(VEL_SOURCE_DIR "/tests/m68k_programs/") + name);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The test programs of tests/m68k_programs/amiga_*.s, built.
std::vector<std::pair<std::string, Bytes>> amiga_test_programs(std::string* error) {
    std::vector<std::pair<std::string, Bytes>> out;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(VEL_SOURCE_DIR "/tests/m68k_programs")) {
        const std::string n = e.path().filename().string();
        if (n.rfind("amiga_", 0) == 0 && e.path().extension() == ".s") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string why;
        const Bytes b = assemble_amiga_program(amiga_source(n), &why);
        if (b.empty()) {
            *error = n + ": " + why;
            return {};
        }
        out.emplace_back(n, b);
    }
    return out;
}

struct Variant {
    const char* method;
    const char* key;
    const char* verify;
    const char* best = "";  // "-b": best packing
};
// Every stub, then best packing on both methods (with the K and V stubs
// between them), whose streams the stubs must unpack as well.
const Variant kVariants[] = {{"-m1", "", ""},          {"-m1", "-k4660", ""}, {"-m1", "", "-v"},
                             {"-m1", "-k4660", "-v"},  {"-m2", "", ""},       {"-m2", "-k4660", ""},
                             {"-m2", "", "-v"},        {"-m2", "-k4660", "-v"}, {"-m1", "-k4660", "", "-b"},
                             {"-m2", "", "-v", "-b"}};

std::string variant_name(const Variant& v) {
    return std::string(v.method) + (*v.key ? " " : "") + v.key + (*v.verify ? " " : "") + v.verify +
           (*v.best ? " " : "") + v.best;
}

// The same stub packing by default: what a best-packed form must not exceed.
std::string default_variant_name(Variant v) {
    v.best = "";
    return variant_name(v);
}

// Packs the load file in place with the real binary; empty on failure (the
// reason in error).
Bytes pack_with_vel(const Bytes& file, const Variant& v, std::string* error) {
    TempDir dir;
    write_file(dir.file("PROG"), file);
    // -s keeps a packed form that came out longer than the original.
    std::vector<std::string> args = {"p", "-fa", "-s", v.method};
    if (*v.key) args.push_back(v.key);
    if (*v.verify) args.push_back(v.verify);
    if (*v.best) args.push_back(v.best);
    args.push_back("PROG");
    const RunResult r = run_vel(args, dir.path());
    if (r.exit_code != 0) {
        *error = "vel p -fa " + variant_name(v) + " ended with " + std::to_string(r.exit_code) + ": " + r.out + r.err;
        return {};
    }
    return read_file(dir.file("PROG"));
}

// The offset of the packed block with the longest stream (by its header's
// packed length) among the hunks of a packed load file, the stub hunk left
// out; 0 when there is none. A packed hunk's block follows its size, S and T.
std::size_t largest_packed_block(const Bytes& file) {
    std::size_t at = 8;  // past the id and the empty resident library list
    const std::uint32_t first = long_be_at(file, at + 4), last = long_be_at(file, at + 8);
    at += 12 + std::size_t{last - first + 1} * 4;
    std::size_t best = 0;
    std::uint32_t best_length = 0;
    bool stub = true;
    while (at + 4 <= file.size()) {
        const std::uint32_t id = long_be_at(file, at) & 0x3FFFFFFF;
        at += 4;
        if (id == kHunkCode || id == kHunkData) {
            const std::size_t bytes = std::size_t{long_be_at(file, at)} * 4, payload = at + 4;
            if (!stub && bytes > 18 && payload + bytes <= file.size() && file[payload + 8] == 'Q' &&
                file[payload + 9] == 'Z' && file[payload + 10] == 'V' && long_be_at(file, payload + 16) > best_length) {
                best = payload + 8;
                best_length = long_be_at(file, payload + 16);
            }
            stub = false;
            at = payload + bytes;
            if (long_be_at(file, at) == kHunkReloc32) {  // behind a stored hunk
                at += 4;
                while (std::uint32_t n = long_be_at(file, at)) at += 8 + std::size_t{n} * 4;
                at += 4;
            }
        } else if (id == kHunkBss) {
            at += 4;
        } else if (id != kHunkEnd) {
            return 0;
        }
    }
    return best;
}

class FsUae : public ::testing::TestWithParam<AmigaModel> {
protected:
    void SetUp() override {
        if (!fsuae_available()) GTEST_SKIP() << "needs fs-uae and Xvfb";
        if (!m68k_tools_available()) GTEST_SKIP() << "needs m68k binutils";
    }

    static Bytes program(const char* source) {
        std::string error;
        const Bytes code = assemble_m68k(source, {}, &error);
        EXPECT_FALSE(code.empty()) << error;
        HunkSpec h;
        h.data = code;
        return code.empty() ? Bytes{} : write_hunk_file({h});
    }
};

// One boot: a program that prints, one that crashes, and two behind it that
// must still run (in a second boot) with their own outputs and codes.
TEST_P(FsUae, RunnerReportsOutputsCodesAndCrashes) {
    const Bytes version = program(kVersionProgram);
    const Bytes quiet = program(kQuietProgram);
    const Bytes illegal = program(kIllegalProgram);
    ASSERT_FALSE(version.empty() || quiet.empty() || illegal.empty());
    const std::vector<AmigaRunResult> r = run_on_amiga({version, illegal, quiet, version}, GetParam());
    ASSERT_EQ(r.size(), 4u);
    for (std::size_t i : {0u, 3u}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(r[i].ran) << r[i].error;
        EXPECT_EQ(r[i].output, "exec here\n");
        // The stubs clear the caches with CacheClearU, which exec has from
        // version 37 on.
        EXPECT_GE(r[i].return_code, 37);
        EXPECT_LT(r[i].return_code, 100);
    }
    EXPECT_FALSE(r[1].ran);
    EXPECT_NE(r[1].error.find("Illegal instruction: 4afc"), std::string::npos) << r[1].error;
    ASSERT_TRUE(r[2].ran) << r[2].error;
    EXPECT_EQ(r[2].output, "");
    EXPECT_EQ(r[2].return_code, 5);
}

// Every stub on the six-hunk program and on the test programs, in one boot:
// each original first, then its packed forms (the eight stubs, and two
// best-packed, each no longer than its stub's default form), which must
// print and return exactly what the original does; and damaged V programs,
// which must return 20 without running any of the program.
TEST_P(FsUae, PackedProgramsRunAsTheirOriginals) {
    std::string error;
    std::vector<std::pair<std::string, Bytes>> originals;
    const Bytes multi = multi_hunk_program(&error);
    ASSERT_FALSE(multi.empty()) << error;
    originals.emplace_back("six hunks", multi);
    error.clear();
    const auto programs = amiga_test_programs(&error);
    ASSERT_TRUE(error.empty()) << error;
    originals.insert(originals.end(), programs.begin(), programs.end());
    const std::string arguments = "alpha BETA 3";

    struct Run {
        std::string what;
        std::size_t original;  // index of the original's run
    };
    std::vector<AmigaProgram> batch;
    std::vector<Run> runs;
    std::vector<std::size_t> original_runs;
    int best_smaller = 0;  // best-packed forms shorter than their default ones
    for (const auto& [name, file] : originals) {
        const std::size_t at = batch.size();
        original_runs.push_back(at);
        batch.push_back({file, arguments});
        runs.push_back({name, at});
        std::map<std::string, std::size_t> default_sizes;
        for (const Variant& v : kVariants) {
            const Bytes packed = pack_with_vel(file, v, &error);
            ASSERT_FALSE(packed.empty()) << name << ": " << error;
            // The stub is a hunk more in the table (a refused file would be
            // left as it was).
            ASSERT_EQ(long_be_at(packed, 8), long_be_at(file, 8) + 1) << name << " " << variant_name(v);
            if (*v.best) {
                ASSERT_EQ(default_sizes.count(default_variant_name(v)), 1u);
                EXPECT_LE(packed.size(), default_sizes[default_variant_name(v)]) << name << " " << variant_name(v);
                best_smaller += packed.size() < default_sizes[default_variant_name(v)];
            } else {
                default_sizes[variant_name(v)] = packed.size();
            }
            batch.push_back({packed, arguments});
            runs.push_back({name + " " + variant_name(v), at});
        }
    }
    // Some best-packed streams differ from the default ones, so that the
    // stubs meet what best packing chooses.
    EXPECT_GT(best_smaller, 0);
    // Damaged V programs: one bit flipped in the middle of the six-hunk
    // program's largest packed stream.
    const Variant damaged_variants[] = {{"-m1", "", "-v"}, {"-m2", "-k4660", "-v"}};
    std::vector<std::pair<std::string, std::size_t>> damaged_runs;
    for (const Variant& v : damaged_variants) {
        Bytes damaged = pack_with_vel(multi, v, &error);
        ASSERT_FALSE(damaged.empty()) << error;
        const std::size_t block = largest_packed_block(damaged);
        ASSERT_NE(block, 0u) << "no packed block in the packed program " << variant_name(v);
        damaged[block + 18 + long_be_at(damaged, block + 8) / 2] ^= 0x20;
        damaged_runs.emplace_back(variant_name(v), batch.size());
        batch.push_back({damaged, arguments});
    }

    const std::vector<AmigaRunResult> results = run_on_amiga(batch, GetParam());
    ASSERT_EQ(results.size(), batch.size());

    // The originals work on the system's own loader, and the in-process
    // machine of the other tests sees them do just the same.
    const AmigaRunResult& six = results[original_runs[0]];
    ASSERT_TRUE(six.ran) << six.error;
    EXPECT_EQ(six.output, multi_hunk_line(arguments));
    EXPECT_EQ(six.return_code, 17);
    for (std::size_t i = 0; i < original_runs.size(); ++i) {
        SCOPED_TRACE(originals[i].first);
        const AmigaRunResult& o = results[original_runs[i]];
        ASSERT_TRUE(o.ran) << o.error;
        EXPECT_FALSE(o.output.empty());
        if (!m68k_machine_available()) continue;
        M68kOptions options;
        options.arguments = arguments + "\n";
        const M68kRun in_process = run_amiga_program(originals[i].second, options);
        EXPECT_TRUE(in_process.error.empty()) << in_process.error;
        EXPECT_EQ(in_process.output, o.output);
        EXPECT_EQ(in_process.exit_code, o.return_code);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].original == i) continue;
        SCOPED_TRACE(runs[i].what);
        const AmigaRunResult& want = results[runs[i].original];
        const AmigaRunResult& got = results[i];
        EXPECT_TRUE(got.ran) << got.error;
        EXPECT_EQ(got.output, want.output);
        EXPECT_EQ(got.return_code, want.return_code);
    }
    for (const auto& [what, at] : damaged_runs) {
        SCOPED_TRACE("damaged " + what);
        const AmigaRunResult& bad = results[at];
        EXPECT_TRUE(bad.ran) << bad.error;
        EXPECT_EQ(bad.return_code, 20);
        EXPECT_EQ(bad.output.find("multi-hunk"), std::string::npos) << bad.output;
    }
}

// A program that hangs without a sign in the log is ended by its time limit
// and reported as not ran; the program behind it still runs.
TEST(FsUaeRunner, HangEndsAtTheTimeLimit) {
    if (!fsuae_available()) GTEST_SKIP() << "needs fs-uae and Xvfb";
    if (!m68k_tools_available()) GTEST_SKIP() << "needs m68k binutils";
    std::string error;
    const Bytes spin = assemble_m68k("1: bra.s 1b\n", {}, &error);
    const Bytes quiet = assemble_m68k(kQuietProgram, {}, &error);
    ASSERT_FALSE(spin.empty() || quiet.empty()) << error;
    HunkSpec a, b;
    a.data = spin;
    b.data = quiet;
    AmigaLimits limits;
    limits.program_seconds = 8;
    const std::vector<AmigaRunResult> r = run_on_amiga({write_hunk_file({a}), write_hunk_file({b})}, AmigaModel::A500, limits);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[0].ran);
    // Tried in a second boot before it counts as hung.
    EXPECT_NE(r[0].error.find("the program ran past its 8 s; then the program ran past its 8 s (in 2 boots)"),
              std::string::npos)
        << r[0].error;
    ASSERT_TRUE(r[1].ran) << r[1].error;
    EXPECT_EQ(r[1].return_code, 5);
}

INSTANTIATE_TEST_SUITE_P(Models, FsUae, ::testing::Values(AmigaModel::A500, AmigaModel::A1200),
                         [](const auto& info) { return std::string(amiga_model_name(info.param)); });

}  // namespace
}  // namespace vel::test
