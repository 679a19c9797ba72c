// How the real binary meets a Linux host: the exit code a caller sees, what
// goes to standard output and to standard error, which file a typed name
// finds, and the spelling of the files and directories it creates. The table
// cases compare the exit code, the output and every file left on disk byte
// for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "codec/memory_codec.hpp"
#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using vel::test::Bytes;
using vel::test::read_file;
using vel::test::run_vel;
using vel::test::TempDir;
using vel::test::write_file;

namespace {

using Tree = std::map<std::string, Bytes>;  // relative path -> contents

Bytes packed_form(const Bytes& plain, std::uint16_t key = 0) {
    return vel::pack_memory(plain, vel::PackParams::for_method(1, key)).block;
}

Bytes damaged(Bytes packed) {
    packed[packed.size() / 2] ^= 0x55;
    return packed;
}

const Bytes kText = vel::test::text_bytes(6000, 7);
const Bytes kOther = vel::test::text_bytes(5000, 8);
const Bytes kTiny(10, 'x');

// Every regular file below the directory, by relative path.
Tree tree_of(const std::string& root) {
    Tree t;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) t[fs::relative(e.path(), root).string()] = read_file(e.path().string());
    return t;
}

void plant(const std::string& root, const Tree& files) {
    for (const auto& [name, bytes] : files) {
        fs::create_directories(fs::path(root + "/" + name).parent_path());
        write_file(root + "/" + name, bytes);
    }
}

struct HostCase {
    const char* what;
    Tree before;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> shown;  // texts that standard output holds
    std::string err;                 // the whole of standard error
    Tree after;                      // every file left, with its bytes
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.what; }

std::string case_name(const char* what) {
    std::string name;
    for (char ch : std::string(what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

void run_case(const HostCase& c) {
    TempDir d;
    plant(d.path(), c.before);
    auto r = run_vel(c.args, d.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const auto& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree_of(d.path()), c.after);
}

// ---- Exit codes: 0 every file done, 1 fatal error, 2 some file failed --------

std::vector<HostCase> exit_cases() {
    const Bytes packed = packed_form(kText);
    return {
        {"packed", {{"A.DAT", kText}}, {"p", "A.DAT"}, 0, {"A.DAT "}, "", {{"A.DAT", packed}}},
        {"too small to pack is done", {{"T.DAT", kTiny}}, {"p", "T.DAT"}, 0, {"[CAN'T PACK]"}, "", {{"T.DAT", kTiny}}},
        {"already packed is done", {{"A.DAT", packed}}, {"p", "A.DAT"}, 0, {"[ALREADY PACKED]"}, "",
         {{"A.DAT", packed}}},
        {"missing name", {}, {"p", "nosuchfile"}, 2, {"   0 file(s)"}, "Can't Find: NOSUCHFILE\n", {}},
        {"missing name beside a good one", {{"A.DAT", kText}}, {"p", "nope", "A.DAT"}, 2, {"   1 file(s)"},
         "Can't Find: NOPE\n", {{"A.DAT", packed}}},
        {"verify good files", {{"A.DAT", packed}, {"B.DAT", packed_form(kOther)}}, {"v", "*.*"}, 0, {"[OK]"}, "",
         {{"A.DAT", packed}, {"B.DAT", packed_form(kOther)}}},
        {"verify with a CRC error", {{"A.DAT", packed}, {"B.DAT", damaged(packed_form(kOther))}}, {"v", "*.*"}, 2,
         {"[PACKED DATA CRC ERROR]", "[OK]"}, "", {{"A.DAT", packed}, {"B.DAT", damaged(packed_form(kOther))}}},
        {"verify a file that is not packed", {{"A.DAT", kText}}, {"v", "A.DAT"}, 2, {"[NOT AN QZV PACKED FILE]"}, "",
         {{"A.DAT", kText}}},
        {"unpack without its key", {{"K.DAT", packed_form(kText, 0x1234)}}, {"u", "K.DAT"}, 2, {"[KEY REQUIRED]"}, "",
         {{"K.DAT", packed_form(kText, 0x1234)}}},
        {"unpack with its key", {{"K.DAT", packed_form(kText, 0x1234)}}, {"u", "-k0x1234", "K.DAT"}, 0, {"K.DAT "},
         "", {{"K.DAT", kText}}},
        {"unpack damaged stays whole", {{"B.DAT", damaged(packed)}}, {"u", "B.DAT"}, 2, {"[PACKED DATA CRC ERROR]"},
         "", {{"B.DAT", damaged(packed)}}},
        {"fatal error", {}, {"l", "none"}, 1, {"LISTING ARCHIVE: none.qzv\n\n\n"}, "Can't Open: none.qzv\n", {}},
        {"fatal list file", {{"A.DAT", kText}}, {"p", "A.DAT", "@nolist"}, 1, {"A.DAT "}, "Can't Open: nolist\n",
         {{"A.DAT", packed}}},
    };
}

class ExitCodes : public ::testing::TestWithParam<HostCase> {};
TEST_P(ExitCodes, OutputExitCodeAndFiles) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, ExitCodes, ::testing::ValuesIn(exit_cases()),
                         [](const auto& info) { return case_name(info.param.what); });

// An archive with a damaged member: the list and the extraction say so with
// exit code 2; the good member still comes out.
TEST(ExitCodes, DamagedArchiveMember) {
    TempDir d;
    plant(d.path(), {{"A.TXT", kText}, {"B.TXT", kOther}});
    ASSERT_EQ(run_vel({"c", "arc", "A.TXT", "B.TXT"}, d.path()).exit_code, 0);
    ASSERT_EQ(run_vel({"l", "arc"}, d.path()).exit_code, 0);
    Bytes arc = read_file(d.file("arc.qzv"));
    // The second member's block lies last, before the 4-byte trailer.
    Bytes bad = arc;
    bad[bad.size() - 200] ^= 0x55;
    write_file(d.file("arc.qzv"), bad);
    fs::remove(d.file("A.TXT"));
    fs::remove(d.file("B.TXT"));
    for (const char* cmd : {"l", "x"}) {
        auto r = run_vel({cmd, "arc"}, d.path());
        EXPECT_EQ(r.exit_code, 2) << cmd << r.out;
        EXPECT_NE(r.out.find("DATA CRC ERROR]"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(tree_of(d.path()), (Tree{{"arc.qzv", bad}, {"A.TXT", kText}}));
}

// ---- Names: the exact spelling first; created names as typed ------------------

std::vector<HostCase> name_cases() {
    const Bytes packed = packed_form(kText);
    return {
        {"exact spelling wins over a case variant", {{"demo.dat", kText}, {"DEMO.DAT", kOther}}, {"p", "demo.dat"}, 0,
         {"DEMO.DAT "}, "", {{"demo.dat", packed}, {"DEMO.DAT", kOther}}},
        {"upper-case spelling finds the upper-case file", {{"demo.dat", kText}, {"DEMO.DAT", kOther}},
         {"p", "DEMO.DAT"}, 0, {"DEMO.DAT "}, "", {{"demo.dat", kText}, {"DEMO.DAT", packed_form(kOther)}}},
        {"a case variant when no exact spelling exists", {{"Demo.Dat", kText}}, {"p", "demo.dat"}, 0, {"DEMO.DAT "},
         "", {{"Demo.Dat", packed}}},
        {"directory as typed", {{"src/a.dat", kText}, {"SRC/a.dat", kOther}}, {"p", "src/a.dat"}, 0, {"A.DAT "}, "",
         {{"src/a.dat", packed}, {"SRC/a.dat", kOther}}},
        {"target directory made as typed", {{"A.DAT", kText}}, {"p", "-tOut/sub", "A.DAT"}, 0, {"A.DAT "}, "",
         {{"A.DAT", kText}, {"Out/sub/A.DAT", packed}}},
        {"target directory found in another case", {{"A.DAT", kText}, {"out/keep", kTiny}}, {"p", "-tOUT", "A.DAT"},
         0, {"A.DAT "}, "", {{"A.DAT", kText}, {"out/A.DAT", packed}, {"out/keep", kTiny}}},
        {"unpack into a typed target", {{"A.DAT", packed}}, {"u", "-tdest", "A.DAT"}, 0, {"A.DAT "}, "",
         {{"A.DAT", packed}, {"dest/A.DAT", kText}}},
    };
}

class TypedNames : public ::testing::TestWithParam<HostCase> {};
TEST_P(TypedNames, OutputExitCodeAndFiles) { run_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, TypedNames, ::testing::ValuesIn(name_cases()),
                         [](const auto& info) { return case_name(info.param.what); });

// Archive names: the extension follows the typed name's case, '/' separates
// directories for the extension rule, and extraction targets are made as
// typed.
TEST(TypedNames, ArchiveNamesAndExtractionTargets) {
    TempDir d;
    plant(d.path(), {{"a.txt", kText}, {"Out/keep", kTiny}, {"out/sub/keep", kTiny}});
    struct {
        std::vector<std::string> args;
        const char* cwd;
        std::string made;  // the archive file, relative to the tree
        std::string heading;
    } cases[] = {
        {{"c", "proj", "a.txt"}, "", "proj.qzv", "CREATING ARCHIVE: proj.qzv\n"},
        {{"c", "Out/Proj", "a.txt"}, "", "Out/Proj.QZV", "CREATING ARCHIVE: Out/Proj.QZV\n"},
        {{"c", "out/sub/proj", "a.txt"}, "", "out/sub/proj.qzv", "CREATING ARCHIVE: out/sub/proj.qzv\n"},
    };
    for (const auto& c : cases) {
        auto r = run_vel(c.args, d.path());
        EXPECT_EQ(r.exit_code, 0) << c.args[1] << r.out << r.err;
        EXPECT_NE(r.out.find(c.heading), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_regular_file(d.file(c.made))) << c.made;
    }
    EXPECT_FALSE(fs::exists(d.file("PROJ.QZV")));
    EXPECT_FALSE(fs::exists(d.file("proj.QZV")));

    // "../out/proj" from a sibling directory finds ../out/proj.qzv.
    fs::create_directories(d.file("work"));
    fs::create_directories(d.file("out"));
    fs::copy_file(d.file("proj.qzv"), d.file("out/proj.qzv"));
    auto r = run_vel({"l", "../out/proj"}, d.file("work"));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("LISTING ARCHIVE: ../out/proj.qzv\n"), std::string::npos) << r.out;
    // The member keeps the spelling its file had on disk.
    EXPECT_NE(r.out.find("a.txt "), std::string::npos) << r.out;

    // x into a typed target makes the directory so spelled.
    r = run_vel({"x", "proj", "-tdest"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_directory(d.file("dest")));
    EXPECT_FALSE(fs::exists(d.file("DEST")));
    EXPECT_EQ(fs::file_size(d.file("dest/a.txt")), kText.size());
}

// ---- Arguments ------------------------------------------------------------------

// An absolute path as the first file argument is a file, wherever it lies;
// nothing is made in the current directory.
TEST(Arguments, AbsolutePathsAreFiles) {
    TempDir d;
    TempDir cwd;
    plant(d.path(), {{"x.dat", kText}, {"y.dat", kOther}});
    auto r = run_vel({"p", d.file("x.dat"), d.path() + "/y.dat"}, cwd.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_of(d.path()), (Tree{{"x.dat", packed_form(kText)}, {"y.dat", packed_form(kOther)}}));
    EXPECT_TRUE(fs::is_empty(cwd.path()));

    // A directory named by its absolute path, then an option.
    r = run_vel({"v", d.path(), "-r"}, cwd.path());
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("X.DAT                [    6000]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Y.DAT                [    5000]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n   2 file(s)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Can't Find: -R\n");
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// ---- Standard output and the progress figure ------------------------------------

TEST(Progress, OnlyOnATerminal) {
    TempDir d;
    const Bytes big = vel::test::text_bytes(400000, 9);
    plant(d.path(), {{"BIG.DAT", big}});
    // Redirected: the lines alone, no backspaces or percentages.
    auto r = run_vel({"p", "BIG.DAT"}, d.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find('\b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('%', r.out.find("BIG.DAT ") + 8), r.out.find("%]")) << "only the ratio's percent sign";
    r = run_vel({"v", "BIG.DAT"}, d.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find('\b'), std::string::npos) << r.out;

    // On a terminal: packing, verifying and unpacking draw the figure.
    const char* commands[] = {"v", "u", "p"};
    for (const char* cmd : commands) {
        auto t = vel::test::run_vel_on_terminal({cmd, "BIG.DAT"}, d.path());
        const std::string& shown = t.out;
        EXPECT_EQ(t.exit_code, 0) << cmd << shown;
        EXPECT_NE(shown.find("\b\b\b"), std::string::npos) << cmd << ": " << shown;
        EXPECT_NE(shown.find("BIG.DAT "), std::string::npos) << cmd << shown;
    }
    EXPECT_EQ(read_file(d.file("BIG.DAT")), packed_form(big));
}

}  // namespace
