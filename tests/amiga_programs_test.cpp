// Amiga load files packed with every AM stub start as the system's loader
// starts the original: every hunk's memory as the loader fills it for the
// original (relocated for the packed file's own segment addresses, BSS and
// the memory past each hunk's data clear), the registers and the stack as
// the loader passed them; then they print and return alike. The stub calls
// CacheClearU from exec 37 on, and a verifying stub never starts a damaged
// program.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "codec/crc16.hpp"
#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "targets/carried_stub.hpp"
#include "targets/amiga_hunks.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"
#include "tests/support/capture_stdout.hpp"
#include "tests/support/hunk_file.hpp"
#include "tests/support/m68k_machine.hpp"
#include "tests/support/type_runs.hpp"

namespace vel::test {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

TypeRun set_amiga_run(int method, std::uint16_t key, bool verify) { return type_pack_run(TYPE_AMIGA, "AM", method, key, verify); }

using Packed = TypePacked;
Packed pack_amiga_file(const TypeRun& amiga, const Bytes& input) { return pack_as_type(amiga, input); }

Bytes program(const char* name) {
    std::string error;
    Bytes p = assemble_amiga_program(read_text(std::string(VEL_SOURCE_DIR "/tests/m68k_programs/") + name), &error);
    EXPECT_FALSE(p.empty()) << name << ": " << error;
    return p;
}

// A load file the assembler cannot make: a code hunk given 2000 bytes of
// memory more than its data, which it checks are clear, and a reference
// into a data hunk (at offset 4); symbol and debug blocks on both. Returns
// 3, or 10 when a check fails.
Bytes hand_made_file() {
    std::string error;
    const Bytes code = assemble_m68k(R"(
start:  bra.s   go
        .word   0
ptr:    .long   0                       | relocated: the data hunk
go:     lea     tail(pc),a0
        move.w  #499,d1
1:      tst.l   (a0)+
        bne.s   bad
        dbra    d1,1b
        move.l  ptr(pc),a0
        cmp.l   #0x12345678,(a0)+
        bne.s   bad
        cmp.l   #0x9ABCDEF0,(a0)
        bne.s   bad
        moveq   #3,d0
        rts
bad:    moveq   #10,d0
        rts
        .rept   400
        .word   0x4E71
        .endr
        .balign 4
tail:
)",
                                     {}, &error);
    EXPECT_FALSE(code.empty()) << error;
    HunkSpec text;
    text.type = kHunkCode;
    text.data = code;
    text.memory_longs = static_cast<std::uint32_t>(code.size() / 4 + 500);
    text.relocs = {{1, {4}}};
    text.symbols = text.debug = true;
    HunkSpec data;
    data.type = kHunkData;
    data.data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    for (int i = 0; i < 3000; ++i) data.data.push_back(static_cast<std::uint8_t>("abcabd"[i % 6]));
    data.symbols = true;
    return write_hunk_file({text, data});
}

// The first difference between the original loaded at the packed file's
// own segment addresses (hunk i at segment i + 1) and the packed program
// as it enters its first hunk; empty when there is none.
std::string start_difference(const Bytes& original_file, const M68kRun& original, const M68kRun& packed) {
    if (!original.snapshot_taken || !original.error.empty()) return "original: " + original.error;
    if (!packed.snapshot_taken) return "packed: never entered the program; " + packed.error + " " + packed.output;
    if (packed.segments.size() != original.segments.size() + 1) return "packed: another number of segments";
    const std::vector<std::uint32_t> bases(packed.segments.begin() + 1, packed.segments.end());
    const LoadedImage want = load_hunk_file(original_file, bases);
    if (!want.error.empty()) return "loader model: " + want.error;
    for (std::size_t i = 0; i < want.hunks.size(); ++i) {
        const Bytes& have = packed.segment_memory[i + 1];
        if (have.size() < want.hunks[i].size()) return "hunk " + std::to_string(i) + " has less memory";
        for (std::size_t j = 0; j < have.size(); ++j) {
            const std::uint8_t w = j < want.hunks[i].size() ? want.hunks[i][j] : 0;
            if (have[j] != w)
                return "hunk " + std::to_string(i) + " differs at +" + hex(static_cast<std::uint32_t>(j)) + ": " +
                       hex(have[j]) + " for " + hex(w);
        }
    }
    for (int i = 0; i < 8; ++i) {
        if (original.regs.d[i] != packed.regs.d[i]) return "D" + std::to_string(i) + " " + hex(packed.regs.d[i]);
        if (original.regs.a[i] != packed.regs.a[i]) return "A" + std::to_string(i) + " " + hex(packed.regs.a[i]);
    }
    // The system byte (mode, trace, interrupt mask); the flags are free.
    if ((original.regs.sr & 0xFF00) != (packed.regs.sr & 0xFF00)) return "SR " + hex(packed.regs.sr);
    if (original.memory != packed.memory) return "the stack differs";
    if (!packed.error.empty()) return "packed, on the way: " + packed.error;
    return {};
}

// The code and data bytes of a load file (what its stub unpacks).
std::uint32_t data_bytes(const Bytes& file) {
    const LoadedImage image = load_hunk_file(file, {});
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < image.types.size(); ++i)
        if (image.types[i] != kHunkBss) n += image.memory_bytes[i];
    return n;
}

// Where the first packed block of a packed file starts.
std::size_t first_block(const Bytes& file) {
    for (std::size_t at = 8 + carried_stub(file.data(), file.size()).length; at + 4 <= file.size(); at += 2)
        if (has_magic(long_be_at(file, at))) return at;
    return 0;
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

struct Program {
    const char* name;
    Bytes file;
    int return_code;
};

std::vector<Program> programs() {
    return {{"amiga_hello.s", program("amiga_hello.s"), 42},
            {"amiga_multi.s", program("amiga_multi.s"), 7},
            {"hand-made", hand_made_file(), 3}};
}

bool machine_ready() { return m68k_machine_available() && m68k_tools_available(); }

TEST(AmigaRun, EveryStubStartsTheProgramAsTheLoaderDoes) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    for (const Program& prog : programs()) {
        ASSERT_FALSE(prog.file.empty());
        // The loader places the segments upward, and in a shuffled order.
        for (std::uint32_t order : {0u, 7u}) {
            M68kOptions start;
            start.snapshot_at_start = true;
            start.segment_order = order;
            start.guard_segments = true;
            start.keep_from = kAmigaStack - 8;  // the return address and stack size
            start.keep_length = 8;
            const M68kRun original = run_amiga_program(prog.file, start);
            ASSERT_TRUE(original.exited) << prog.name << ": " << original.error << original.output;
            ASSERT_EQ(original.exit_code, prog.return_code) << prog.name << ": " << original.output;
            ASSERT_EQ(original.error, "");
            {
                // The machine's loader and the loader model agree on the
                // original, and chip hunks lie in chip memory.
                const LoadedImage model = load_hunk_file(prog.file, original.segments);
                ASSERT_EQ(model.error, "");
                ASSERT_EQ(original.segment_memory, model.hunks) << prog.name;
                for (std::size_t i = 0; i < model.mem_flags.size(); ++i)
                    EXPECT_EQ(original.segments[i] < kAmigaChipEnd, model.mem_flags[i] == kMemChip) << "hunk " << i;
            }
            for (const Variant& v : kVariants) {
                TypeRun amiga = set_amiga_run(v.method, v.key, v.verify);
        amiga.job.pack.best = v.best;
                SCOPED_TRACE(std::string(prog.name) + " order " + std::to_string(order) + " " + amiga.name());
                const Packed p = pack_amiga_file(amiga, prog.file);
                ASSERT_EQ(p.status, ST_OK);
                ASSERT_TRUE(p.checked);
                ASSERT_NE(first_block(p.file), 0u) << "no hunk was packed";
                M68kOptions stop = start;
                stop.snapshot_at_start = false;
                stop.stop_segment = 1;
                stop.end_at_snapshot = true;
                // Memory outside the segments holds other bytes than the
                // original saw: the stub must not depend on it.
                const M68kRun packed = run_amiga_program(p.file, stop, 0x5C);
                EXPECT_EQ(start_difference(prog.file, original, packed), "");
                // Before the program's own calls, exec 40: one CacheClearU.
                EXPECT_EQ(packed.calls, std::vector<std::string>{"CacheClearU"});
                stop.end_at_snapshot = false;
                const M68kRun to_end = run_amiga_program(p.file, stop, 0x5C);
                EXPECT_TRUE(to_end.exited) << to_end.error;
                EXPECT_EQ(to_end.error, "");
                EXPECT_EQ(to_end.output, original.output);
                EXPECT_EQ(to_end.exit_code, original.exit_code);
                if (packed.snapshot_taken && order == 0)
                    std::printf("%s %s: %u bytes stub, %u bytes unpacked, %.1f instructions per unpacked byte\n",
                                prog.name, amiga.name().c_str(), amiga.stub().length(), data_bytes(prog.file),
                                static_cast<double>(packed.instructions_to_snapshot) /
                                    static_cast<double>(data_bytes(prog.file)));
            }
        }
    }
}

TEST(AmigaRun, CacheClearUFromExec37On) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    const Bytes prg = program("amiga_hello.s");
    ASSERT_FALSE(prg.empty());
    const struct {
        std::uint16_t version;
        bool clears;
    } cases[] = {{33, false}, {36, false}, {37, true}, {40, true}};
    for (const Variant& v : kVariants) {
        TypeRun amiga = set_amiga_run(v.method, v.key, v.verify);
        amiga.job.pack.best = v.best;
        const Packed p = pack_amiga_file(amiga, prg);
        ASSERT_EQ(p.status, ST_OK);
        for (const auto& c : cases) {
            SCOPED_TRACE(amiga.name() + " exec " + std::to_string(c.version));
            M68kOptions o;
            o.exec_version = c.version;
            const M68kRun run = run_amiga_program(p.file, o);
            ASSERT_TRUE(run.exited) << run.error;
            EXPECT_EQ(run.exit_code, 42);
            std::vector<std::string> want = {"OpenLibrary dos.library", "Output", "Write", "Write", "Write", "CloseLibrary"};
            if (c.clears) want.insert(want.begin(), "CacheClearU");
            EXPECT_EQ(run.calls, want);
        }
    }
}

TEST(AmigaRun, VerifyingStubsNeverStartADamagedProgram) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    const Bytes prg = program("amiga_multi.s");
    ASSERT_FALSE(prg.empty());
    for (const Variant& v : kVariants) {
        if (!v.verify) continue;
        TypeRun amiga = set_amiga_run(v.method, v.key, v.verify);
        amiga.job.pack.best = v.best;
        SCOPED_TRACE(amiga.name());
        const Packed p = pack_amiga_file(amiga, prg);
        ASSERT_EQ(p.status, ST_OK);
        const std::size_t block = first_block(p.file);
        ASSERT_NE(block, 0u);
        // A stream byte changed, and the unpacked CRC in the header changed.
        Bytes stream_hit = p.file;
        stream_hit[block + kPackedHeaderSize + 30] ^= 0x10;
        Bytes crc_hit = p.file;
        crc_hit[block + 12] ^= 0x01;
        for (const Bytes* damaged : {&stream_hit, &crc_hit}) {
            M68kOptions stop;
            stop.stop_segment = 1;
            stop.guard_segments = true;
            const M68kRun run = run_amiga_program(*damaged, stop);
            EXPECT_FALSE(run.snapshot_taken) << "the damaged program was started";
            EXPECT_TRUE(run.exited) << run.error;
            EXPECT_EQ(run.error, "");
            EXPECT_EQ(run.exit_code, 20);
            EXPECT_EQ(run.output, "");
            EXPECT_TRUE(run.calls.empty());
            // Back at the shell with every other register as it gave them.
            const M68kRegs entry = raw_entry_registers();
            for (int i = 1; i < 8; ++i) EXPECT_EQ(run.exit_regs.d[i], entry.d[i]) << "D" << i;
            EXPECT_EQ(run.exit_regs.a[0], kAmigaArguments);
            for (int i = 1; i < 7; ++i) EXPECT_EQ(run.exit_regs.a[i], entry.a[i]) << "A" << i;
            EXPECT_EQ(run.exit_regs.a[7], kAmigaStack - 4);
        }
    }
}

TEST(AmigaRun, APackedFilePackedAgainStillRuns) {
    if (!machine_ready()) GTEST_SKIP() << "needs unicorn and m68k binutils";
    const Bytes prg = program("amiga_multi.s");
    ASSERT_FALSE(prg.empty());
    // The outer stub unpacks the inner stub and the inner packed hunks; the
    // inner stub then unpacks those, its relocations counting from itself.
    const struct {
        Variant inner, outer;
    } cases[] = {{{2, 0, false}, {1, 0x77, true}}, {{1, 0, true}, {2, 0, false}}};
    for (const auto& c : cases) {
        const Packed inner = pack_amiga_file(set_amiga_run(c.inner.method, c.inner.key, c.inner.verify), prg);
        ASSERT_EQ(inner.status, ST_OK);
        TypeRun amiga = set_amiga_run(c.outer.method, c.outer.key, c.outer.verify);
        SCOPED_TRACE(amiga.name());
        const Packed outer = pack_amiga_file(amiga, inner.file);
        ASSERT_EQ(outer.status, ST_OK);
        M68kOptions o;
        o.segment_order = 3;
        o.guard_segments = true;
        const M68kRun run = run_amiga_program(outer.file, o);
        EXPECT_TRUE(run.exited) << run.error;
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.exit_code, 7) << run.output;
        EXPECT_EQ(run.output, "seven hunks in their places\na table of 4096 bytes and this text from the tables hunk\n");
    }
}

}  // namespace
}  // namespace vel::test
