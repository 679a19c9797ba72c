// The C test programs on the Atari ST and the Amiga: compiled for a plain
// 68000 with their own 32-bit arithmetic, they run in the in-process
// machine with the output recomputed here and pass its opcode check; packed
// with every stub variant by the real binary, they print and exit exactly as
// their originals, in the in-process machine, in Hatari and in FS-UAE (A500
// and A1200).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fsuae_runner.hpp"
#include "tests/support/hunk_file.hpp"
#include "tests/support/m68k_c_programs.hpp"
#include "tests/support/m68k_machine.hpp"
#include "tests/support/run_vel.hpp"

namespace vel::test {
namespace {

// What the programs compute, worked out again on the host ------------------

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};

// The table the big program is built with.
struct BigTable {
    // Written as unsigned short in the C header, so each value has to fit in 16 bits.
    std::vector<std::uint16_t> values;
    std::vector<int> words;  // indexes into kWords
};

// One generator feeds both lists, so the words depend on how many values were drawn before them.
// The arithmetic wraps at 32 bits and the seed is fixed, which makes the table the same on every
// run.
BigTable make_big_table() {
    BigTable t;
    std::uint32_t x = 777;
    for (int i = 0; i < 6000; ++i) {
        x = x * 69069u + 1u;
        // Runs of near values, so that the table packs but not to nothing.
        t.values.push_back(static_cast<std::uint16_t>((i / 16) * 7 + (x >> 29)));
    }
    for (int i = 0; i < 1500; ++i) {
        x = x * 69069u + 1u;
        // The top three bits give 0 to 7, exactly the indexes of the eight entries of kWords.
        t.words.push_back(static_cast<int>(x >> 29));
    }
    return t;
}

// Writes the table as C source, to be compiled into the big program. The counts come from the same
// vectors as the data, so the program and expected_output work on identical tables. Commas go
// before every entry but the first; a new line starts every 16 values or 8 words.
std::string big_table_header(const BigTable& t) {
    std::string h = "#define BIG_TABLE_COUNT " + std::to_string(t.values.size()) + "\n#define BIG_WORDS_COUNT " +
                    std::to_string(t.words.size()) + "\nstatic const unsigned short big_table[BIG_TABLE_COUNT] = {";
    for (std::size_t i = 0; i < t.values.size(); ++i)
        h += std::string(i ? "," : "") + (i % 16 ? "" : "\n") + std::to_string(t.values[i]);
    h += "};\nstatic const char *const big_words[BIG_WORDS_COUNT] = {";
    for (std::size_t i = 0; i < t.words.size(); ++i)
        h += std::string(i ? "," : "") + (i % 8 ? "" : "\n") + "\"" + kWords[t.words[i]] + "\"";
    return h + "};\n";
}

// The 32-bit FNV-1a step: xor first, then multiply, wrapping at 32 bits. The running hash is a
// parameter, so a caller can start from the usual basis 2166136261 or carry on from an earlier
// value, as the digest does.
std::uint32_t fnv(std::uint32_t hash, const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
    return hash;
}

// The program's output and its digest line, as it must print them.
std::string expected_output(const BigTable* big, const std::string& nl) {
    std::string out = "C program for the 68000" + nl;
    std::vector<std::uint32_t> results;

    // A sieve: a number still unmarked when the loop reaches it is prime, and its multiples are
    // then marked from twice its value. It finds 1229 primes, the last 9973.
    std::vector<bool> composite(10000);
    std::uint32_t count = 0, sum = 0, last = 0;
    for (std::uint32_t i = 2; i < 10000; ++i) {
        if (composite[i]) continue;
        ++count;
        sum += i;
        last = i;
        for (std::uint32_t j = i * 2; j < 10000; j += i) composite[j] = true;
    }
    out += "primes below 10000: " + std::to_string(count) + ", the last " + std::to_string(last) + ", their sum " +
           std::to_string(sum) + nl;
    results.push_back(count);

    std::vector<std::int32_t> numbers;
    std::uint32_t x = 20261218;
    for (int i = 0; i < 400; ++i) {
        x = x * 1103515245u + 12345u;
        // The shift leaves 24 bits, so the cast cannot turn negative and the remainder is 0 to
        // 99999; the numbers run from -50000 to 49999. Even 400 of them stay far within 32 bits
        // when summed.
        numbers.push_back(static_cast<std::int32_t>(x >> 8) % 100000 - 50000);
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::uint8_t> bytes;
    std::int32_t total = 0;
    for (std::int32_t n : numbers) {
        const auto u = static_cast<std::uint32_t>(n);
        // Most significant byte first, the order in which a 68000 keeps a long in memory, so the
        // hash does not depend on the host's byte order. For example, -2 gives FF FF FF FE.
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                                   static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
        total += n;
    }
    const std::uint32_t sort_hash = fnv(2166136261u, bytes);
    out += "sorted 400: from " + std::to_string(numbers.front()) + " to " + std::to_string(numbers.back()) + ", sum " +
           std::to_string(total) + ", hash " + std::to_string(sort_hash) + nl;
    results.push_back(sort_hash);

    // Operands with mixed signs and sizes for multiply, divide and modulo. No divisor is zero and
    // no pair is the lowest integer over -1, so every signed quotient below is defined on the
    // host.
    const std::int32_t pairs[][2] = {
        {123456789, 1000}, {-123456789, 1000}, {2000000000, -7},   {-2147483647, 65536},
        {65535, 65537},    {-7, -2},           {1, 3},             {0x7FFFFFFF, 0x10001},
        {-1, 1},           {305419896, -4660}, {-99999, 99998},    {0x40000000, 2},
    };
    std::uint32_t all = 0;
    for (const auto& p : pairs) {
        // The product is taken unsigned, where overflow wraps instead of being undefined: 65535 *
        // 65537 prints 4294967295. Signed division truncates toward zero, so -7 / -2 is 3 with
        // remainder -1, while the same bits unsigned give 0 with remainder 4294967289.
        const auto ua = static_cast<std::uint32_t>(p[0]), ub = static_cast<std::uint32_t>(p[1]);
        out += std::to_string(p[0]) + " " + std::to_string(p[1]) + ": * " + std::to_string(ua * ub) + " / " +
               std::to_string(p[0] / p[1]) + " % " + std::to_string(p[0] % p[1]) + " u/ " + std::to_string(ua / ub) +
               " u% " + std::to_string(ua % ub) + nl;
        all += ua * ub + ua / ub + ua % ub;
    }
    results.push_back(all);

    // Without a table this stage is left out altogether: the small program reports 3 stages, the
    // big one 4, and their digests differ accordingly.
    if (big) {
        std::vector<std::uint8_t> table;
        // High byte first again, as the 68000 holds its words.
        for (std::uint16_t v : big->values)
            table.insert(table.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        const std::uint32_t table_hash = fnv(2166136261u, table);
        std::size_t letters = 0;
        for (int w : big->words) letters += std::string(kWords[w]).size();
        out += "table of " + std::to_string(big->values.size()) + ": hash " + std::to_string(table_hash) + ", " +
               std::to_string(big->words.size()) + " words of " + std::to_string(letters) + " letters" + nl;
        results.push_back(table_hash);
    }

    std::uint32_t digest = 0;
    // Multiplying by 31 before each addition makes the order of the stages count, not just their
    // values.
    for (std::uint32_t r : results) digest = digest * 31 + r;
    // The first two letters of each word go into the digest, continuing from the stage results
    // instead of the FNV basis. Every word has at least three letters, so both indexes exist.
    for (const char* w : kWords)
        digest = fnv(digest, {static_cast<std::uint8_t>(w[0]), static_cast<std::uint8_t>(w[1])});
    out += "stages " + std::to_string(results.size()) + ", digest " + std::to_string(digest) + nl;
    return out + "all checks passed" + nl;
}

constexpr int kPassed = 9;  // the programs' code when every check held

// Building and packing -------------------------------------------------------

struct Program {
    std::string name;  // "small" or "big"
    Bytes file;
    std::string expected;  // its output, line endings aside
};

// The generated header is supplied only for the big program; the small one is built without any
// extra file.
CProgramOptions options_for(bool big, const BigTable& table) {
    CProgramOptions o;
    o.big_table = big;
    if (big) o.files.emplace_back("big_table.h", big_table_header(table));
    return o;
}

// The small and the big program for the machine; empty when a build failed.
std::vector<Program> build_programs(CMachine machine) {
    const BigTable table = make_big_table();
    // The line ending becomes part of the expected text, so the tests can compare output byte for
    // byte.
    const std::string nl = machine == CMachine::st ? "\r\n" : "\n";
    std::vector<Program> programs;
    // Small first, then big: the FS-UAE test picks its program by this order.
    for (bool big : {false, true}) {
        std::string error;
        const CProgramOptions o = options_for(big, table);
        Bytes file = machine == CMachine::st ? build_st_c_program(o, &error) : build_amiga_c_program(o, &error);
        // A build failure is recorded here as a test failure, because the empty list returned next
        // would otherwise let a caller's loop finish without checking anything. ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_FALSE(file.empty()) << error;
        if (file.empty()) return {};
        programs.push_back({big ? "big" : "small", std::move(file), expected_output(big ? &table : nullptr, nl)});
    }
    return programs;
}

// Command-line switches for one packing run. An empty string means the switch is not given; best
// has a default, so entries with three values leave it out.
struct Variant {
    const char* method;
    const char* key;
    const char* verify;
    const char* best = "";  // "-b": best packing
};
// Every stub, then best packing on both methods.
const Variant kVariants[] = {{"-m1", "", ""},          {"-m1", "-k4660", ""}, {"-m1", "", "-v"},
                             {"-m1", "-k4660", "-v"},  {"-m2", "", ""},       {"-m2", "-k4660", ""},
                             {"-m2", "", "-v"},        {"-m2", "-k4660", "-v"}, {"-m1", "", "-v", "-b"},
                             {"-m2", "-k4660", "", "-b"}};

// Puts a space only before switches that are present, so the ninth variant reads "-m1 -v -b".
std::string variant_name(const Variant& v) {
    return std::string(v.method) + (*v.key ? " " : "") + v.key + (*v.verify ? " " : "") + v.verify +
           (*v.best ? " " : "") + v.best;
}

// Packs the file in place with the real binary (-fs or -fa); empty, with
// the reason in error, on failure.
Bytes pack_with_vel(const Bytes& file, const char* type, const Variant& v, std::string* error) {
    // A directory of its own for each call, so that one variant never packs the output of another.
    TempDir dir;
    write_file(dir.file("PROG.PRG"), file);
    // -s keeps a packed form that came out longer than the original.
    std::vector<std::string> args = {"p", type, "-s", v.method};
    // Empty switches must be skipped, not passed on: an empty string would reach the program as an
    // argument of its own.
    if (*v.key) args.push_back(v.key);
    if (*v.verify) args.push_back(v.verify);
    if (*v.best) args.push_back(v.best);
    args.push_back("PROG.PRG");
    const RunResult r = run_vel(args, dir.path());
    if (r.exit_code != 0) {
        *error = std::string("vel p ") + type + " " + variant_name(v) + " ended with " + std::to_string(r.exit_code) +
                 ": " + r.out + r.err;
        return {};
    }
    // The packed form is read back under the name the original was written to, since packing
    // replaces the file.
    return read_file(dir.file("PROG.PRG"));
}

// The hunk types of an Amiga load file and, per hunk, the hunks its RELOC32
// groups refer to (the programs' own files: header, code/data/BSS, RELOC32
// and end blocks only).
struct HunkShape {
    // Code, data and BSS hunks only, in file order; targets has one entry for each of them at the
    // same index.
    std::vector<std::uint32_t> types;
    std::vector<std::vector<std::uint32_t>> targets;
};

// Walks the load file block by block, with at on the next unread long. Each code, data or BSS
// block opens a new entry, and the relocation groups that follow are added to the latest one. The
// file must begin with a complete header.
HunkShape hunk_shape(const Bytes& file) {
    HunkShape s;
    // Skips the header's id and the zero that ends its empty list of library names. The table
    // size, the first and the last hunk number follow.
    std::size_t at = 8;
    const std::uint32_t first = long_be_at(file, at + 4), last = long_be_at(file, at + 8);
    // Three longs, then one size for each hunk: with hunks 0 to 2 that is 12 + 12 bytes, so the
    // first block starts at 32.
    at += 12 + std::size_t{last - first + 1} * 4;
    while (at + 4 <= file.size()) {
        // The top two bits can carry memory flags and are not part of the block type.
        const std::uint32_t id = long_be_at(file, at) & 0x3FFFFFFF;
        at += 4;
        if (id == kHunkCode || id == kHunkData || id == kHunkBss) {
            s.types.push_back(id);
            s.targets.emplace_back();
            // A code or data block has a length in longs followed by that many longs; BSS has the
            // length alone, as it takes no space in the file.
            at += 4 + (id == kHunkBss ? 0 : std::size_t{long_be_at(file, at)} * 4);
        } else if (id == kHunkReloc32 && !s.targets.empty()) {
            // Each group is a count, a target hunk and that many offsets, so a group of 3 takes 8
            // + 12 = 20 bytes. A zero count ends the list.
            while (std::uint32_t n = long_be_at(file, at)) {
                s.targets.back().push_back(long_be_at(file, at + 4));
                at += 8 + std::size_t{n} * 4;
            }
            // Steps over that zero.
            at += 4;
        } else if (id != kHunkEnd) {
            // A block of another kind has an unknown length here, so the walk stops and returns
            // what it has collected.
            break;
        }
    }
    return s;
}

// The tests in the in-process machine need both the emulator library and the cross compiler;
// without either they are skipped, not failed.
bool machine_ready() { return m68k_machine_available() && m68k_c_compiler_available(); }

// The in-process machine ------------------------------------------------------

TEST(CPrograms, StOriginalsRunOnAPlain68000) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k-linux-gnu-gcc";
    for (const Program& p : build_programs(CMachine::st)) {
        SCOPED_TRACE(p.name);
        // Text, data and BSS, with references fixed up by the loader.
        ASSERT_GE(p.file.size(), 28u);
        // In the 28-byte program header the sizes of text, data and BSS are the longs at 2, 6 and
        // 10.
        EXPECT_NE(long_be_at(p.file, 2), 0u);
        EXPECT_NE(long_be_at(p.file, 6), 0u);
        EXPECT_GE(long_be_at(p.file, 10), 10000u);
        // The fixups come right after text and data, which holds for a file without a symbol
        // table. Their first long is the offset of the first address to relocate, or zero if there
        // is none.
        const std::size_t fixups = 28 + std::size_t{long_be_at(p.file, 2)} + long_be_at(p.file, 6);
        EXPECT_NE(long_be_at(p.file, fixups), 0u) << "no fixups";
        // Output and exit code must be the same under either fill byte.
        for (std::uint8_t fill : {0xA5, 0x00}) {
            const M68kRun r = run_st_program(p.file, {}, fill);
            EXPECT_EQ(r.error, "");
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.exit_code, kPassed);
            EXPECT_EQ(r.output, p.expected);
        }
    }
}

TEST(CPrograms, AmigaOriginalsRunOnAPlain68000) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k-linux-gnu-gcc";
    for (const Program& p : build_programs(CMachine::amiga)) {
        SCOPED_TRACE(p.name);
        // A code, a data and a BSS hunk; the code refers to the data and the
        // BSS, the data to all three.
        const HunkShape shape = hunk_shape(p.file);
        ASSERT_EQ(shape.types, (std::vector<std::uint32_t>{kHunkCode, kHunkData, kHunkBss}));
        // The comparison is exact: one group per target hunk, in ascending order.
        EXPECT_EQ(shape.targets[0], (std::vector<std::uint32_t>{0, 1, 2}));
        EXPECT_EQ(shape.targets[1], (std::vector<std::uint32_t>{0, 1, 2}));
        // The segments in hunk order and shuffled: relocated either way.
        for (std::uint32_t order : {0u, 5u, 11u}) {
            SCOPED_TRACE(order);
            M68kOptions o;
            o.segment_order = order;
            o.guard_segments = true;
            const M68kRun r = run_amiga_program(p.file, o);
            EXPECT_EQ(r.error, "");
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.exit_code, kPassed);
            EXPECT_EQ(r.output, p.expected);
        }
    }
}

// The opcode check is what proves the programs keep to the 68000: the same
// program with the compiler's libgcc (whose modulo calls its divide with a
// 32-bit branch displacement) is stopped there.
TEST(CPrograms, LibgccArithmeticFailsTheOpcodeCheck) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k-linux-gnu-gcc";
    CProgramOptions o;
    o.with_libgcc = true;
    std::string error;
    const Bytes st = build_st_c_program(o, &error);
    ASSERT_FALSE(st.empty()) << error;
    const Bytes amiga = build_amiga_c_program(o, &error);
    ASSERT_FALSE(amiga.empty()) << error;
    for (const M68kRun& r : {run_st_program(st, {}), run_amiga_program(amiga, {})}) {
        // The message itself is checked, so a run that fails for some other reason does not count
        // as the opcode check working.
        EXPECT_NE(r.error.find("a branch with a 32-bit displacement, which a 68000 does not have"), std::string::npos)
            << r.error;
        EXPECT_FALSE(r.exited);
    }
}

TEST(CPrograms, PackedStProgramsRunAsTheOriginals) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k-linux-gnu-gcc";
    for (const Program& p : build_programs(CMachine::st)) {
        // The original is run first and must match the host's calculation; only then is it a fit
        // reference for its packed forms.
        const M68kRun original = run_st_program(p.file, {});
        ASSERT_EQ(original.output, p.expected) << original.error;
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(p.name + " " + variant_name(v));
            std::string error;
            const Bytes packed = pack_with_vel(p.file, "-fs", v, &error);
            ASSERT_FALSE(packed.empty()) << error;
            // Packing works in place, so an unchanged file would be the original and would pass
            // the run below without testing a stub.
            ASSERT_NE(packed, p.file);
            // The big table packs well below the stub's cost.
            if (p.name == "big") {
                // Asked of the big program only; the small one may even grow, by the stub. A
                // 40000-byte file would have to come out below 30000.
                EXPECT_LT(packed.size(), p.file.size() * 3 / 4);
            }
            const M68kRun r = run_st_program(packed, {});
            EXPECT_EQ(r.error, "");
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.exit_code, original.exit_code);
            EXPECT_EQ(r.output, original.output);
        }
    }
}

TEST(CPrograms, PackedAmigaProgramsRunAsTheOriginals) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k-linux-gnu-gcc";
    for (const Program& p : build_programs(CMachine::amiga)) {
        const M68kRun original = run_amiga_program(p.file, {});
        ASSERT_EQ(original.output, p.expected) << original.error;
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(p.name + " " + variant_name(v));
            std::string error;
            const Bytes packed = pack_with_vel(p.file, "-fa", v, &error);
            ASSERT_FALSE(packed.empty()) << error;
            // The stub is a hunk more in the table.
            ASSERT_EQ(long_be_at(packed, 8), long_be_at(p.file, 8) + 1);
            if (p.name == "big") {
                EXPECT_LT(packed.size(), p.file.size() * 3 / 4);
            }
            M68kOptions o;
            // The original ran with default options, the packed form runs with its segments in
            // another order, and the results must still agree.
            o.segment_order = 3;
            const M68kRun r = run_amiga_program(packed, o);
            EXPECT_EQ(r.error, "");
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.exit_code, original.exit_code);
            EXPECT_EQ(r.output, original.output);
        }
    }
}

// Hatari -----------------------------------------------------------------------

bool hatari_available() { return std::system("command -v hatari >/dev/null 2>&1") == 0; }

// A status of -1 means there was no exit code: the command was not started or was ended by a
// signal.
struct StRunResult {
    int status = -1;
    std::string out;
};

StRunResult hatari(const TempDir& dir, const std::string& program) {
    // Runs the emulator with no display, no sound and no TOS image, and with a home directory
    // inside the temporary one, so a user's own settings play no part. After 30 seconds timeout
    // stops it, with a hard kill 5 seconds later, and its exit code then differs from kPassed.
    // Paths stand in single quotes and so must not contain one.
    const std::string cmd = "cd '" + dir.path() +
                            "' && mkdir -p home && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME='" + dir.path() +
                            "/home' timeout -k 5 30 hatari --tos none --sound off --fast-forward on " +
                            "--log-level error '" + dir.file(program) + "' 2>/dev/null";
    StRunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    // Called after the output has been read to its end: pclose waits for the command, which could
    // itself be waiting on a full pipe if output were left unread.
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(CPrograms, PackedStProgramsRunInHatari) {
    if (!m68k_c_compiler_available()) GTEST_SKIP() << "needs m68k-linux-gnu-gcc";
    if (!hatari_available()) GTEST_SKIP() << "hatari is not installed";
    for (const Program& p : build_programs(CMachine::st)) {
        TempDir dir;
        write_file(dir.file("ORIG.PRG"), p.file);
        const StRunResult original = hatari(dir, "ORIG.PRG");
        // Status and output of the original are settled before any packed form is compared with
        // them.
        ASSERT_EQ(original.status, kPassed) << p.name << ": " << original.out;
        ASSERT_EQ(original.out, p.expected) << p.name;
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(p.name + " " + variant_name(v));
            std::string error;
            const Bytes packed = pack_with_vel(p.file, "-fs", v, &error);
            ASSERT_FALSE(packed.empty()) << error;
            // Every variant overwrites the same file, next to the original in the program's one
            // directory.
            write_file(dir.file("PACKED.PRG"), packed);
            const StRunResult r = hatari(dir, "PACKED.PRG");
            EXPECT_EQ(r.status, original.status) << r.out;
            EXPECT_EQ(r.out, original.out);
        }
    }
}

// FS-UAE -----------------------------------------------------------------------

class CProgramsOnAmiga : public ::testing::TestWithParam<AmigaModel> {};

// The originals and their packed forms, in one boot.
TEST_P(CProgramsOnAmiga, PackedProgramsRunAsTheOriginals) {
    if (!m68k_c_compiler_available()) GTEST_SKIP() << "needs m68k-linux-gnu-gcc";
    if (!fsuae_available()) GTEST_SKIP() << "needs fs-uae and Xvfb";
    const std::vector<Program> programs = build_programs(CMachine::amiga);
    // An empty list from a failed build must stop here, as programs 0 and 1 are indexed below.
    ASSERT_EQ(programs.size(), 2u);
    std::vector<AmigaProgram> batch;
    std::vector<std::string> what;
    // batch, what and original_of share one index; original_of gives the place of the original
    // each entry is compared with, and program_of the places of the originals. With ten variants
    // the originals stand at 0 and 11, so entry 15 refers to 11.
    std::vector<std::size_t> original_of, program_of;
    for (const Program& p : programs) {
        program_of.push_back(batch.size());
        const std::size_t at = batch.size();
        batch.push_back({p.file, "c"});
        what.push_back(p.name);
        original_of.push_back(at);
        for (const Variant& v : kVariants) {
            std::string error;
            const Bytes packed = pack_with_vel(p.file, "-fa", v, &error);
            ASSERT_FALSE(packed.empty()) << error;
            batch.push_back({packed, "c"});
            what.push_back(p.name + " " + variant_name(v));
            original_of.push_back(at);
        }
    }
    const std::vector<AmigaRunResult> results = run_on_amiga(batch, GetParam());
    // Results are matched to batch entries by position, so the counts must agree before the loop
    // indexes by them.
    ASSERT_EQ(results.size(), batch.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(what[i]);
        const AmigaRunResult& got = results[i];
        EXPECT_TRUE(got.ran) << got.error;
        // An entry that refers to itself is an original and is checked against the host's
        // calculation; a packed form is checked against what its original did in this same boot.
        if (original_of[i] == i) {
            const Program& p = programs[i == program_of[0] ? 0 : 1];
            EXPECT_EQ(got.output, p.expected);
            EXPECT_EQ(got.return_code, kPassed);
        } else {
            EXPECT_EQ(got.output, results[original_of[i]].output);
            EXPECT_EQ(got.return_code, results[original_of[i]].return_code);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CProgramsOnAmiga, ::testing::Values(AmigaModel::A500, AmigaModel::A1200),
                         [](const ::testing::TestParamInfo<AmigaModel>& info) {
                             // The model's name becomes the test's suffix, for which GoogleTest
                             // accepts only letters, digits and underscores.
                             return std::string(amiga_model_name(info.param));
                         });

}  // namespace
}  // namespace vel::test
