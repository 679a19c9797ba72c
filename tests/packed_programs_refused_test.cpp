// Programs packed by mistake and stored forms, end to end on the real
// binary: a file that carries a stub of ours is never packed again, each
// type unpacks only its own packed files, an MZ file that fronts a newer
// program is refused, data that looks like a program is named so, and every
// stored form the program writes unpacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "targets/pc_exe.hpp"
#include "tests/support/hunk_file.hpp"
#include "tests/support/pack_corpus.hpp"
#include "tests/support/pc_support.hpp"
#include "tests/support/run_vel.hpp"

namespace vel::test {
namespace {

Bytes as_bytes(const std::vector<unsigned char>& v) { return Bytes(v.begin(), v.end()); }

// A program of each type with a stub, of a size that packs well.
struct Sample {
    const char* letter;  // the -f letter
    const char* name;
    Bytes file;
};

Bytes st_program(const Bytes& text) {
    Bytes p = {0x60, 0x1A};
    for (std::uint32_t v : {static_cast<std::uint32_t>(text.size()), 0u, 64u, 0u, 0u, 0u}) append_long_be(p, v);
    p.push_back(0xFF);
    p.push_back(0xFF);  // absolute: no relocation information follows
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

std::vector<Sample> samples() {
    Bytes com = text_bytes(6000, 3);
    com[0] = 0xEB;  // no "MZ"
    return {
        {"p", "GAME.EXE", exe_from_image(text_bytes(7000, 1))},
        {"p", "TOOL.COM", com},
        {"a", "DEMO", write_hunk_file({{.data = text_bytes(5000, 4)}, {.type = kHunkBss, .memory_longs = 16}})},
        {"s", "DEMO.PRG", st_program(text_bytes(5000, 5))},
        {"m", "CODE.BIN", text_bytes(5000, 6)},
    };
}

const char* const kAllLetters[] = {"a", "d", "l", "m", "p", "s"};

std::string bracketed(const std::string& text) { return "[" + text + "]"; }

// A file packed as its type, then packed again with every type: it is
// already packed and stays as it is; with -t the copy is unchanged too.
TEST(PackedByMistake, AFileCarryingAStubIsAlreadyPackedForEveryType) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(std::string(s.name) + " -f" + s.letter);
        TempDir dir;
        write_file(dir.file(s.name), s.file);
        for (const char* extra : {"-v", "-k1234"}) {
            write_file(dir.file(s.name), s.file);
            RunResult r = run_vel({"p", std::string("-f") + s.letter, extra, s.name}, dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            const Bytes packed = as_bytes(read_file(dir.file(s.name)));
            ASSERT_NE(packed, s.file) << r.out;
            for (const char* again : kAllLetters) {
                SCOPED_TRACE(std::string("again with -f") + again);
                r = run_vel({"p", std::string("-f") + again, "-s", s.name}, dir.path());
                EXPECT_NE(r.out.find(bracketed("ALREADY PACKED")), std::string::npos) << r.out;
                EXPECT_EQ(as_bytes(read_file(dir.file(s.name))), packed);
                r = run_vel({"p", std::string("-f") + again, "-tOUT", s.name}, dir.path());
                EXPECT_EQ(as_bytes(read_file(dir.file("OUT/" + std::string(s.name)))), packed) << r.out;
            }
            // Unpacked once, it is the original again (V programs included;
            // an EXE comes back in a header of its own that loads alike).
            r = run_vel({"u", std::string("-f") + s.letter, "-k1234", s.name}, dir.path());
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            const Bytes back = as_bytes(read_file(dir.file(s.name)));
            if (s.file[0] == 'M')
                EXPECT_TRUE(exe_loads_identically(back, s.file));
            else
                EXPECT_EQ(back, s.file);
        }
    }
}

// Verifying or unpacking as one type takes only that type's packed files.
TEST(PackedByMistake, EachTypeUnpacksOnlyItsOwnPackedFiles) {
    TempDir dir;
    std::vector<std::pair<Sample, Bytes>> packed;
    for (const Sample& s : samples()) {
        write_file(dir.file(s.name), s.file);
        RunResult r = run_vel({"p", std::string("-f") + s.letter, s.name}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        packed.push_back({s, as_bytes(read_file(dir.file(s.name)))});
    }
    for (const auto& [s, bytes] : packed) {
        for (const char* as : kAllLetters) {
            SCOPED_TRACE(std::string(s.name) + " packed with -f" + s.letter + ", verified with -f" + as);
            RunResult r = run_vel({"v", std::string("-f") + as, s.name}, dir.path());
            const bool own = std::string(as) == s.letter;
            EXPECT_NE(r.out.find(bracketed(own ? "OK" : "NOT AN QZV PACKED FILE")), std::string::npos) << r.out;
            r = run_vel({"u", std::string("-f") + as, s.name}, dir.path());
            if (own) {
                write_file(dir.file(s.name), bytes);
            } else {
                EXPECT_EQ(as_bytes(read_file(dir.file(s.name))), bytes);
            }
        }
    }
}

// A packed program damaged where no CRC looks: `v` refuses it and `u`
// leaves it as it is.
TEST(PackedByMistake, DamageOutsideTheBlocksIsSeenByVerifyAndUnpack) {
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        write_file(dir.file(s.name), s.file);
        RunResult r = run_vel({"p", std::string("-f") + s.letter, s.name}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        Bytes bad = as_bytes(read_file(dir.file(s.name)));
        const std::string letter = s.letter;
        if (letter == "p" && bad[0] == 'M')
            bad[0x0E] ^= 1;  // the stub's stack segment
        else if (letter == "a")
            bad[11] ^= 4;  // the hunk table's size
        else if (letter == "s")
            bad[5] ^= 2;  // the text length
        else
            bad.push_back(0);  // a byte behind the block
        write_file(dir.file(s.name), bad);
        r = run_vel({"v", std::string("-f") + s.letter, s.name}, dir.path());
        EXPECT_NE(r.out.find(bracketed("NOT AN QZV PACKED FILE")), std::string::npos) << r.out;
        r = run_vel({"u", std::string("-f") + s.letter, s.name}, dir.path());
        EXPECT_NE(r.out.find(bracketed("NOT AN QZV PACKED FILE")), std::string::npos) << r.out;
        EXPECT_EQ(as_bytes(read_file(dir.file(s.name))), bad);
    }
}

// An MZ header that points at the header of a newer format fronts a program
// whose newer part the EXE packer would drop: refused, with a notice.
TEST(PackedByMistake, MzFilesFrontingNewerProgramsAreRefused) {
    struct Case {
        const char* format;
        Bytes signature;
    };
    const Case cases[] = {
        {"PE", {'P', 'E', 0, 0}}, {"NE", {'N', 'E', 5, 1}}, {"LE", {'L', 'E', 0, 0}}, {"LX", {'L', 'X', 0, 0}}};
    Bytes plain = exe_from_image(text_bytes(8000, 7), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        TempDir dir;
        Bytes file = plain;
        const std::uint32_t at = 0x800;
        file[0x3C] = at & 0xFF;
        file[0x3D] = at >> 8;
        std::copy(c.signature.begin(), c.signature.end(), file.begin() + at);
        write_file(dir.file("WIN.EXE"), file);
        RunResult r = run_vel({"p", "-fp", "WIN.EXE"}, dir.path());
        EXPECT_NE(r.out.find(bracketed("CAN'T PACK")), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string("WIN.EXE: an MZ file fronting a ") + c.format + " program"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(as_bytes(read_file(dir.file("WIN.EXE"))), file);
    }
    // The same bytes without such a header pack as a DOS program, quietly.
    TempDir dir;
    write_file(dir.file("DOS.EXE"), plain);
    RunResult r = run_vel({"p", "-fp", "DOS.EXE"}, dir.path());
    EXPECT_EQ(r.out.find(bracketed("CAN'T PACK")), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(as_bytes(read_file(dir.file("DOS.EXE"))), plain);
}

// Packed as data (the default), a file that starts like a program is still
// packed as data, and its line is followed by the -f letter that packs it as
// a program.
TEST(PackedByMistake, DataThatStartsLikeAProgramIsNamedSo) {
    struct Case {
        const char* name;
        Bytes file;
        const char* hint;  // empty: no notice
    };
    const std::vector<Case> cases = {
        {"DEMO.COM", exe_from_image(text_bytes(6000, 8)), "-fp packs it"},
        {"DEMO", write_hunk_file({{.data = text_bytes(5000, 9)}}), "-fa packs it"},
        {"DEMO.PRG", st_program(text_bytes(5000, 10)), "-fs packs it"},
        {"README.TXT", text_bytes(5000, 11), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.file(c.name), c.file);
        RunResult r = run_vel({"p", c.name}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("PACKING DATA FILE(S)"), std::string::npos);
        if (*c.hint) {
            EXPECT_NE(r.err.find(std::string(c.name) + ": packed as data, but it starts like"), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        // Packed as data all the same: it unpacks as data.
        r = run_vel({"u", c.name}, dir.path());
        EXPECT_EQ(as_bytes(read_file(dir.file(c.name))), c.file) << r.out;
    }
}

// Every length from 0 to 20 with -s, for every type: what packing leaves
// unpacks to the original (the stored forms of 9 bytes or less included),
// or packing left the file as it was.
TEST(StoredForms, EveryStoredFormUnpacks) {
    for (const char* letter : kAllLetters) {
        for (std::size_t n = 0; n <= 20; ++n) {
            SCOPED_TRACE(std::string("-f") + letter + ", " + std::to_string(n) + " bytes");
            TempDir dir;
            Bytes original = random_bytes(n, static_cast<std::uint32_t>(n + 1));
            if (n >= 1) original[0] = 'x';  // no magic, no "MZ", no program header
            write_file(dir.file("F.BIN"), original);
            RunResult r = run_vel({"p", std::string("-f") + letter, "-s", "F.BIN"}, dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            const Bytes left = as_bytes(read_file(dir.file("F.BIN")));
            if (std::string(letter) == "d") {
                // Data is stored: the 8-byte stored header and the bytes.
                EXPECT_NE(r.out.find(bracketed("STORING")), std::string::npos) << r.out;
                ASSERT_EQ(left.size(), n + 8);
                r = run_vel({"v", "F.BIN"}, dir.path());
                EXPECT_NE(r.out.find(bracketed("OK")), std::string::npos) << r.out;
                r = run_vel({"u", "F.BIN"}, dir.path());
                EXPECT_EQ(as_bytes(read_file(dir.file("F.BIN"))), original) << r.out;
            } else if (left != original) {
                r = run_vel({"u", std::string("-f") + letter, "F.BIN"}, dir.path());
                EXPECT_EQ(as_bytes(read_file(dir.file("F.BIN"))), original) << r.out;
            }
        }
    }
}

// Files shorter than any block header, and packed headers cut below their
// 18 bytes, are no packed files.
TEST(StoredForms, ShorterThanTheirHeaderIsNoPackedFile) {
    const std::vector<Bytes> cases = {
        {}, {'Q', 'Z', 'V'}, {'Q', 'Z', 'V', 0, 0, 0, 0}, {'Q', 'Z', 'V', 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {'Q', 'Z', 'V', 2, 0, 0, 0, 0}};
    for (const Bytes& c : cases) {
        SCOPED_TRACE(c.size());
        TempDir dir;
        write_file(dir.file("F.QZ"), c);
        RunResult r = run_vel({"v", "F.QZ"}, dir.path());
        EXPECT_NE(r.out.find(bracketed("NOT AN QZV PACKED FILE")), std::string::npos) << r.out;
        EXPECT_EQ(as_bytes(read_file(dir.file("F.QZ"))), c);
    }
}

}  // namespace
}  // namespace vel::test
