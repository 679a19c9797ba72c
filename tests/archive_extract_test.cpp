// Extraction on this host: paths the host cannot take are refused before any
// directory is made and the run goes on; deep paths are walked level by
// level; printed names are escaped; a skipped member is a failed file.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive_fixtures.hpp"
#include "cli/run_outcome.hpp"
#include "cli/vel_main.hpp"
#include "io/printable_name.hpp"
#include "support/host_tree.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using namespace vel::test;
using Bytes = std::vector<unsigned char>;

namespace {

// An archive of stored members.
Bytes archive_of(const std::vector<StoredMember>& members) {
    ABytes arc = stored_archive(members);
    return Bytes(arc.begin(), arc.end());
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

class Extraction : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string& name) const { return dir.file(name); }
    RunResult vel(const std::vector<std::string>& args) { return run_vel(args, dir.path()); }
};

TEST_F(Extraction, PathsTheHostCannotTakeAreRefusedAndTheRunGoesOn) {
    const std::string name255 = repeat("n", 255);
    const std::string deep_fits = repeat("D\\", 1000);     // 2,000 bytes: made, level by level
    const std::string too_deep = repeat("E\\", 2100);      // 4,200 bytes: longer than any host path
    const std::string long_dir = repeat("L", 256) + "\\";  // one level name too long
    write_file(path("ARC.QZV"), archive_of({
                                    {"", repeat("x", 256), "refused"},
                                    {"", name255, "longest name"},
                                    {too_deep, "F", "refused"},
                                    {long_dir, "G", "refused"},
                                    {deep_fits, "H", "deep"},
                                    {"", "LAST", "after them"},
                                }));
    RunResult r = vel({"x", "ARC"});
    EXPECT_NE(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("\rName Too Long Skipped: " + repeat("x", 256) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\rPath Too Long Skipped: " + too_deep + "F\n"), std::string::npos);
    EXPECT_NE(r.out.find("\rName Too Long Skipped: " + long_dir + "G\n"), std::string::npos);
    // Nothing was made for the refused ones: no directory E or L at all.
    EXPECT_FALSE(fs::exists(path("E")));
    EXPECT_FALSE(fs::exists(path(repeat("L", 256).substr(0, 255))));
    EXPECT_EQ(read_file(path(name255)), (Bytes{'l', 'o', 'n', 'g', 'e', 's', 't', ' ', 'n', 'a', 'm', 'e'}));
    std::string deep_host = deep_fits;
    std::replace(deep_host.begin(), deep_host.end(), '\\', '/');
    EXPECT_EQ(read_file(path(deep_host + "H")), (Bytes{'d', 'e', 'e', 'p'}));
    EXPECT_EQ(read_file(path("LAST")), (Bytes{'a', 'f', 't', 'e', 'r', ' ', 't', 'h', 'e', 'm'}));
    // The three that were written count; the refused ones do not.
    EXPECT_NE(r.out.find("\n   3 file(s)"), std::string::npos) << r.out.substr(r.out.size() - 200);
}

TEST_F(Extraction, AFileInTheWayOfADirectoryIsFatal) {
    write_file(path("SRC"), std::string("a file"));
    write_file(path("ARC.QZV"), archive_of({{"SRC\\", "A", "a"}}));
    RunResult r = vel({"x", "ARC"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE((r.out + r.err).find("Can't Make Dir: SRC\\"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(read_file(path("SRC")), (Bytes{'a', ' ', 'f', 'i', 'l', 'e'}));
}

TEST_F(Extraction, ALinkInsideAtAMembersNameIsReplacedNotWrittenThrough) {
    fs::create_directories(path("OUT/REAL"));
    write_file(path("OUT/REAL/T"), std::string("kept"));
    fs::create_symlink("REAL/T", path("OUT/L"));
    write_file(path("ARC.QZV"), archive_of({{"", "L", "member"}}));
    RunResult r = vel({"e", "ARC", "-tOUT"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(fs::is_symlink(path("OUT/L")));
    EXPECT_EQ(read_file(path("OUT/L")), (Bytes{'m', 'e', 'm', 'b', 'e', 'r'}));
    EXPECT_EQ(read_file(path("OUT/REAL/T")), (Bytes{'k', 'e', 'p', 't'}));
}

TEST_F(Extraction, NamesArePrintedWithTheirControlCharactersEscaped) {
    const std::string evil = "\x1b]0;owned\x07\x1b[2J" "clear";
    write_file(path("ARC.QZV"), archive_of({{"", evil, "x"}, {"\x1b[H\\", "B", "y"}}));
    for (const char* cmd : {"l", "x"}) {
        SCOPED_TRACE(cmd);
        RunResult r = vel({cmd, "ARC"});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(r.out.find('\x07'), std::string::npos);
        EXPECT_NE(r.out.find("\\x1B]0;owned\\x07\\x1B[2Jclear"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Directory: \\x1B[H\\\n"), std::string::npos) << r.out;
    }
    // The file itself has the name that was stored.
    EXPECT_EQ(read_file(path(evil)), (Bytes{'x'}));
}

TEST(PrintableName, EscapesControlsAndBrokenUtf8KeepsTheRest) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"PLAIN.TXT", "PLAIN.TXT"},
        {"a\tb\nc\rd", "a\\x09b\\x0Ac\\x0Dd"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"del\x7f", "del\\x7F"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},             // valid UTF-8 stays
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1\xc2\x9b" "2J", "c1\\xC2\\x9B2J"},                 // U+009B, the one-byte CSI
        {"raw\x9b" "2J", "raw\\x9B2J"},                       // a lone byte that is no character
        {"\xc3", "\\xC3"},                                    // cut short
        {"\xc0\xaf", "\\xC0\\xAF"},                           // overlong
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                  // surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},         // past U+10FFFF
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(vel::printable_name(c.in), c.out) << c.in;
    EXPECT_EQ(vel::printable_name(std::string("nul\0x", 5)), "nul\\x00x");
}

// In the process, so that the run's count of failed files can be read.
using ExtractionCounts = HostTree;

TEST_F(ExtractionCounts, EverySkippedOrDamagedMemberIsAFailedFile) {
    write_file("ARC.QZV", archive_of({{"", "..", "a"}, {"", repeat("y", 300), "b"}, {"", "GOOD", "c"}}));
    EXPECT_NE(vel::vel_main({"vel", "x", "ARC"}), 1);
    EXPECT_EQ(vel::run_outcome().failed_files, 2u);
    EXPECT_EQ(vel::totals.file_count, 1u);
    EXPECT_EQ(vel::vel_main({"vel", "x", "ARC", "GOOD"}), 0);
    EXPECT_EQ(vel::run_outcome().failed_files, 0u);

    // A packed member with one byte of its stream changed fails its check.
    write_file("BAD.TXT", repeat("copper sprite raster ", 200));
    ASSERT_EQ(vel::vel_main({"vel", "c", "DAMAGED", "BAD.TXT"}), 0);
    Bytes arc = read_file("DAMAGED.QZV");
    arc[arc.size() - 10] ^= 0x55;
    write_file("DAMAGED.QZV", arc);
    fs::remove("BAD.TXT");
    for (const char* cmd : {"l", "e"}) {
        SCOPED_TRACE(cmd);
        EXPECT_NE(vel::vel_main({"vel", cmd, "DAMAGED"}), 1);
        EXPECT_EQ(vel::run_outcome().failed_files, 1u);
        EXPECT_FALSE(fs::exists("BAD.TXT"));
    }
}

}  // namespace
