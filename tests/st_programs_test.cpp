// Atari ST programs packed with every ST stub start as the system's loader
// starts the original: the same text, data and fixed-up references, the BSS
// clear, the same basepage and registers; then they print and exit alike. On
// a 68000 the stubs make no XBIOS call; on a 68020 or 68030 they have
// Supexec clear the caches once, after their last write and before the
// program's first instruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "codec/crc16.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/atari_st.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"
#include "tests/support/capture_stdout.hpp"
#include "tests/support/m68k_machine.hpp"
#include "tests/support/type_runs.hpp"
#include "tests/support/pc_support.hpp"
#include "tests/support/run_vel.hpp"

namespace vel::test {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::uint32_t long_at(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TypeRun set_st_run(int method, std::uint16_t key, bool verify) { return type_pack_run(TYPE_ST, "ST", method, key, verify); }

using Packed = TypePacked;
Packed pack_st_file(const TypeRun& run, const Bytes& input) { return pack_as_type(run, input); }
Bytes unpack_st_file(const TypeRun& run, const Bytes& packed, int* status) { return unpack_as_type(run, packed, status); }

Bytes program(const char* name, bool absolute) {
    std::string error;
    Bytes p = assemble_st_program(read_text(std::string(VEL_SOURCE_DIR "/tests/m68k_programs/") + name), absolute, &error);
    EXPECT_FALSE(p.empty()) << error;
    return p;
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

// The first difference between the loader starting the original and the
// packed program entering it; empty when there is none.
std::string start_difference(const M68kRun& original, const M68kRun& packed) {
    if (!original.snapshot_taken || !original.error.empty()) return "original: " + original.error;
    if (!packed.snapshot_taken) return "packed: never entered the program; " + packed.error + " " + packed.output;
    for (std::size_t i = 0; i < original.memory.size(); ++i)
        if (packed.memory[i] != original.memory[i])
            return "memory differs at " + hex(kStBasepage + static_cast<std::uint32_t>(i)) + ": " +
                   hex(packed.memory[i]) + " for " + hex(original.memory[i]);
    for (int i = 0; i < 8; ++i) {
        if (original.regs.d[i] != packed.regs.d[i]) return "D" + std::to_string(i) + " " + hex(packed.regs.d[i]);
        if (original.regs.a[i] != packed.regs.a[i]) return "A" + std::to_string(i) + " " + hex(packed.regs.a[i]);
    }
    if (original.regs.sr != packed.regs.sr) return "SR " + hex(packed.regs.sr);
    if (!packed.error.empty()) return "packed, after entering the program: " + packed.error;
    return {};
}

// The memory the loader gives a program: the basepage, text, data and BSS.
std::uint32_t program_memory(const Bytes& prg) {
    return 256 + long_at(prg, 2) + long_at(prg, 6) + long_at(prg, 10);
}

struct Variant {
    int method;
    std::uint16_t key;
    bool verify;
    bool best = false;  // best packing
};
constexpr Variant kVariants[] = {{1, 0, false},        {1, 0x5A3C, false},       {1, 0, true},
                                 {1, 0x1234, true},    {2, 0, false},            {2, 0x5A3C, false},
                                 {2, 0, true},         {2, 0x1234, true},        {1, 0, false, true},
                                 {1, 0x1234, true, true}, {2, 0, false, true},   {2, 0x1234, true, true}};

TEST(StRun, EveryStubStartsTheProgramAsTheLoaderDoes) {
    if (!m68k_machine_available() || !m68k_tools_available()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    const struct {
        const char* name;
        bool absolute;
        int exit_code;
        bool bare;  // packed without its header, as a file that is no program
    } programs[] = {{"st_hello.s", false, 42, false},
                    {"st_absolute.s", true, 7, false},
                    {"st_tight.s", true, 7, false},
                    {"st_tight.s", true, 7, true}};
    for (const auto& prog : programs) for (const int cpu : {68000, 68020, 68030}) {
        Bytes prg = program(prog.name, prog.absolute);
        ASSERT_FALSE(prg.empty());
        Bytes input = prg;
        if (prog.bare) {
            // What the loader is given for it: a header with the whole file as
            // text, no fixups.
            input.assign(prg.begin() + 28, prg.end() - 4);
            for (int i = 0; i < 4; ++i) prg[2 + i] = static_cast<std::uint8_t>(input.size() >> (24 - 8 * i));
            std::fill(prg.begin() + 6, prg.begin() + 26, 0);
        }
        M68kOptions start;
        start.cpu = cpu;
        start.snapshot_at_start = true;
        start.keep_from = kStBasepage;
        start.keep_length = program_memory(prg);
        const M68kRun original = run_st_program(prg, start);
        ASSERT_TRUE(original.exited) << prog.name << ": " << original.error << original.output;
        ASSERT_EQ(original.exit_code, prog.exit_code) << prog.name << ": " << original.output;
        for (const Variant& v : kVariants) {
            TypeRun run = set_st_run(v.method, v.key, v.verify);
        run.job.pack.best = v.best;
            SCOPED_TRACE(std::string(prog.name) + (prog.bare ? " bare " : " ") + run.name() + " on a " +
                         std::to_string(cpu));
            const Packed p = pack_st_file(run, input);
            ASSERT_EQ(p.status, ST_OK);
            ASSERT_TRUE(p.checked);
            M68kOptions stop = start;
            stop.snapshot_at_start = false;
            stop.stop = true;
            stop.stop_pc = kStText;
            // Memory outside what the loader clears holds other bytes than the
            // original saw: the stub must not depend on it.
            // Up to its entry into the program, the stub writes only in the
            // memory the loader gave the packed program and in the 120 bytes
            // of stack below the entry SP (kStStack - 8).
            stop.guard_from = kStText + long_at(p.file, 2) + long_at(p.file, 10);
            stop.guard_to = kStStack - 8 - 120;
            // Every write into the memory the loader gave it is watched.
            stop.watch_from = kStBasepage;
            stop.watch_to = stop.guard_from;
            stop.end_at_snapshot = true;
            const M68kRun packed = run_st_program(p.file, stop, 0x5C);
            stop.end_at_snapshot = false;
            stop.guard_from = stop.guard_to = 0;
            const M68kRun to_end = run_st_program(p.file, stop, 0x5C);
            EXPECT_TRUE(to_end.exited) << to_end.error;
            EXPECT_EQ(to_end.output, original.output);
            EXPECT_EQ(to_end.exit_code, original.exit_code);
            EXPECT_EQ(start_difference(original, packed), "");
            // The caches: nothing on a 68000 (whose machine would fail the
            // run at any XBIOS call); one Supexec on a later CPU, between the
            // stub's last write into the program's memory and the program's
            // first instruction, whose routine sets both clear bits (CD, CI).
            EXPECT_GT(packed.last_watched_write, 0u);
            if (cpu == 68000) {
                EXPECT_TRUE(packed.supexec_at.empty());
                EXPECT_TRUE(packed.cacr_written.empty());
            } else if (packed.snapshot_taken) {
                ASSERT_EQ(packed.supexec_at.size(), 1u);
                EXPECT_GT(packed.supexec_at[0], packed.last_watched_write);
                EXPECT_LT(packed.supexec_at[0], packed.instructions_to_snapshot);
                ASSERT_EQ(packed.cacr_written.size(), 1u);
                EXPECT_EQ(packed.cacr_written[0] & 0x0808u, 0x0808u) << hex(packed.cacr_written[0]);
                EXPECT_GT(packed.cacr_written_at[0], packed.supexec_at[0]);
                EXPECT_LT(packed.cacr_written_at[0], packed.instructions_to_snapshot);
                EXPECT_EQ(to_end.supexec_at.size(), 1u);
            }
            if (packed.snapshot_taken && cpu == 68000)
                std::printf("%s %s: %u bytes, %.1f instructions per unpacked byte\n", prog.name,
                            run.name().c_str(), static_cast<unsigned>(prg.size() - 28),
                            static_cast<double>(packed.instructions_to_snapshot) / static_cast<double>(prg.size() - 28));
            if (prog.bare) {
                // Its lengths in the basepage: the whole file as text.
                EXPECT_EQ(long_at(packed.memory, 0x0C), input.size());
            }
        }
    }
}

// The machine's CPUs, as the stubs' probe and flush see them: a 68000 takes a
// scaled index unscaled and has no XBIOS; a 68020 or 68030 scales it, runs
// a 32-bit multiply, and serves Supexec: the routine runs in supervisor mode
// (a movec to the CACR goes through), its D0 comes back, and the caller goes
// on in user mode on its own stack.
TEST(StMachine, CpuModelsAndSupexec) {
    if (!m68k_machine_available() || !m68k_tools_available()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    const std::string source = R"(
        .text
        moveq   #1,d0
        suba.l  a0,a0
        .word   0x41F0,0x0200           | lea 0(a0,d0.w*2),a0
        move.l  a0,d7                   | 1 on a 68000, 2 on a CPU that scales
        cmp.w   #1,d7
        beq.s   1f
        move.l  #0x10000,d6
        .word   0x4C07,0x6000           | mulu.l d7,d6
        move.l  sp,a5
        pea     super(pc)
        move.w  #38,-(sp)               | Supexec
        trap    #14
        addq.l  #6,sp
        move.l  d0,d5                   | what the routine gave
        move.l  a5,d4
        sub.l   sp,d4                   | 0: the stack as before
1:      rts
super:  moveq   #9,d1
        .word   0x4E7B,0x1002           | movec d1,cacr
        move.w  sr,d0
        rts
)";
    std::string error;
    const Bytes prg = assemble_st_program(source, true, &error);
    ASSERT_FALSE(prg.empty()) << error;
    for (const int cpu : {68000, 68020, 68030}) {
        SCOPED_TRACE(cpu);
        M68kOptions o;
        o.cpu = cpu;
        const M68kRun run = run_st_program(prg, o);
        ASSERT_TRUE(run.exited) << run.error;
        EXPECT_EQ(run.error, "");
        if (cpu == 68000) {
            EXPECT_EQ(run.exit_regs.d[7], 1u);
            EXPECT_TRUE(run.supexec_at.empty());
            continue;
        }
        EXPECT_EQ(run.exit_regs.d[7], 2u);
        EXPECT_EQ(run.exit_regs.d[6], 0x20000u);
        EXPECT_NE(run.exit_regs.d[5] & 0x2000u, 0u) << "the routine ran in user mode";
        EXPECT_EQ(run.exit_regs.sr & 0x2000u, 0u) << "the caller went on in supervisor mode";
        EXPECT_EQ(run.exit_regs.d[4], 0u);
        EXPECT_EQ(run.supexec_at.size(), 1u);
        EXPECT_EQ(run.cacr_written, std::vector<std::uint32_t>{9});
    }
    // A 68000 ST here has no XBIOS at all; a later one serves nothing but
    // Supexec.
    const Bytes other = assemble_st_program("  .text\n  move.w #17,-(sp)\n  trap #14\n  addq.l #2,sp\n  rts\n", true, &error);
    ASSERT_FALSE(other.empty()) << error;
    const struct {
        int cpu;
        const char* error;
    } refusals[] = {{68000, "exception 46 at"}, {68030, "XBIOS function 17 at"}};
    for (const auto& r : refusals) {
        M68kOptions o;
        o.cpu = r.cpu;
        const M68kRun run = run_st_program(other, o);
        EXPECT_FALSE(run.exited) << r.cpu;
        EXPECT_EQ(run.error.rfind(r.error, 0), 0u) << r.cpu << ": " << run.error;
    }
}

TEST(StRun, VerifyingStubsNeverStartADamagedProgram) {
    if (!m68k_machine_available() || !m68k_tools_available()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    const Bytes prg = program("st_hello.s", false);
    ASSERT_FALSE(prg.empty());
    for (const Variant& v : kVariants) {
        if (!v.verify) continue;
        TypeRun run = set_st_run(v.method, v.key, v.verify);
        run.job.pack.best = v.best;
        SCOPED_TRACE(run.name());
        const Packed p = pack_st_file(run, prg);
        ASSERT_EQ(p.status, ST_OK);
        const std::size_t block = run.stub().length();
        // A stream byte changed, and the unpacked CRC in the header changed.
        Bytes stream_hit = p.file;
        stream_hit[block + kPackedHeaderSize + 40] ^= 0x10;
        Bytes crc_hit = p.file;
        crc_hit[block + 12] ^= 0x01;
        const struct {
            const Bytes* file;
            const char* message;
        } cases[] = {{&stream_hit, "PACKED DATA CRC ERROR\r\n"}, {&crc_hit, "UNPACKED DATA CRC ERROR\r\n"}};
        for (const auto& c : cases) {
            M68kOptions stop;
            stop.stop = true;
            stop.stop_pc = kStText;
            const M68kRun run = run_st_program(*c.file, stop);
            EXPECT_FALSE(run.snapshot_taken) << "the damaged program was started";
            EXPECT_TRUE(run.exited) << run.error;
            EXPECT_EQ(run.exit_code, 255);
            EXPECT_EQ(run.output, c.message);
        }
    }
}

TEST(StFile, LayoutOfAPackedProgram) {
    const Bytes prg = program("st_hello.s", false);
    ASSERT_FALSE(prg.empty());
    for (const Variant& v : kVariants) {
        TypeRun run = set_st_run(v.method, v.key, v.verify);
        run.job.pack.best = v.best;
        SCOPED_TRACE(run.name());
        const Bytes stub = run.stub().bytes;
        const std::uint32_t n = static_cast<std::uint32_t>(stub.size());
        const Packed p = pack_st_file(run, prg);
        ASSERT_EQ(p.status, ST_OK);
        const Bytes& f = p.file;
        ASSERT_GT(f.size(), n + kPackedHeaderSize + 4);
        EXPECT_EQ(f.size() % 2, 0u);
        EXPECT_EQ(long_at(f, 2), f.size() - 32);  // text: all but header and the empty fixup list
        EXPECT_EQ(long_at(f, f.size() - 4), 0u);
        EXPECT_EQ(long_at(f, 6), 0u);
        EXPECT_EQ(f[26] << 8 | f[27], 0xFFFF);
        EXPECT_TRUE(std::equal(prg.begin() + 2, prg.begin() + 18, f.begin() + n - 18));
        EXPECT_EQ(f[n - 2], prg[26]);
        EXPECT_EQ(f[n - 1], prg[27]);
        EXPECT_TRUE(has_magic(long_at(f, n)));
        EXPECT_EQ(long_at(f, n + 4), prg.size() - 28);
        const std::uint32_t packed = long_at(f, n + 8) + kPackedHeaderSize;
        const bool pad = (n + packed) % 2 != 0;
        if (pad) {
            EXPECT_EQ(f[n + packed], 0x90);
        }
        EXPECT_EQ(f.size(), n + packed + (pad ? 1 : 0) + 4);
        // The BSS asked for: U - P + leeway + 14 - V (+1 for the pad), at least
        // what the program itself needs beyond the packed text.
        const std::int64_t t = std::int64_t{long_at(f, n + 4)} - packed + f[n + 16] + 14 + (pad ? 1 : 0) -
                               static_cast<std::int32_t>(long_at(stub, 2));
        const std::int64_t own = std::int64_t{long_at(prg, 2)} + long_at(prg, 6) + long_at(prg, 10) - long_at(f, 2);
        EXPECT_EQ(long_at(f, 10), std::max(t, own));
        int status = -1;
        const Bytes back = unpack_st_file(run, f, &status);
        EXPECT_EQ(status, ST_OK);
        Bytes want = prg;
        std::fill(want.begin() + 18, want.begin() + 26, 0);  // reserved and flags
        EXPECT_EQ(back, want);
    }
}

TEST(StFile, OtherFilesArePackedAsBareText) {
    TypeRun run = set_st_run(2, 0, false);
    Bytes data = test_data(5000, 77);
    const Packed p = pack_st_file(run, data);
    ASSERT_EQ(p.status, ST_OK);
    ASSERT_TRUE(p.checked);
    const std::uint32_t n = run.stub().length();
    EXPECT_EQ(long_at(p.file, n - 18), data.size());
    EXPECT_EQ(p.file[n - 2] << 8 | p.file[n - 1], 0xFFFF);
    EXPECT_EQ(long_at(p.file, n + 4), data.size());
    int status = -1;
    const Bytes back = unpack_st_file(run, p.file, &status);
    EXPECT_EQ(status, ST_OK);
    ASSERT_EQ(back.size(), data.size() + 28);
    EXPECT_EQ(long_at(back, 2), data.size());
    EXPECT_EQ(back[26] << 8 | back[27], 0xFFFF);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 28));
}

TEST(StFile, RefusalsAndDamagedInput) {
    TypeRun run = set_st_run(1, 0, false);
    // Not longer than the stub.
    EXPECT_EQ(pack_st_file(run, Bytes(run.stub().length(), 0x41)).status, ST_CANT_PACK);
    // A header whose lengths run far beyond the file describes no program a
    // machine could load: the check refuses what the packer made of it (so
    // it replaces nothing), and unpacking refuses it as no packed file.
    Bytes wild = test_data(6000, 5);
    const std::uint8_t header[28] = {0x60, 0x1A, 0xFF, 0xFF, 0xFF, 0xF0, 0x7F, 0, 0, 0, 0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(header), std::end(header), wild.begin());
    const Packed p = pack_st_file(run, wild);
    ASSERT_EQ(p.status, ST_OK);
    EXPECT_FALSE(p.checked);
    int status = -1;
    EXPECT_TRUE(unpack_st_file(run, p.file, &status).empty());
    EXPECT_EQ(status, ST_NOT_PACKED);
    // No packed header: status 7; a file cut short within its block: no
    // packed file of ours either, and nothing is read past its end.
    EXPECT_TRUE(unpack_st_file(run, test_data(3000, 9), &status).empty());
    EXPECT_EQ(status, ST_NOT_PACKED);
    const Packed good = pack_st_file(run, test_data(6000, 5));
    ASSERT_TRUE(good.checked);
    Bytes cut(good.file.begin(), good.file.begin() + static_cast<std::ptrdiff_t>(run.stub().length() + 60));
    EXPECT_TRUE(unpack_st_file(run, cut, &status).empty());
    EXPECT_EQ(status, ST_NOT_PACKED);
}

TEST(StCommand, PackUnpackRoundTrip) {
    TempDir dir;
    const Bytes prg = program("st_hello.s", false);
    ASSERT_FALSE(prg.empty());
    {
        std::ofstream f(dir.file("HELLO.PRG"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(prg.data()), static_cast<std::streamsize>(prg.size()));
    }
    RunResult r = run_vel({"p", "-fs", "-m2", "-k77", "-v", "HELLO.PRG"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = run_vel({"u", "-fs", "-k77", "HELLO.PRG"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::ifstream f(dir.file("HELLO.PRG"), std::ios::binary);
    const Bytes back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Bytes want = prg;
    std::fill(want.begin() + 18, want.begin() + 26, 0);
    EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace vel::test
