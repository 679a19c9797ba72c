// The host layer: wildcard rules, finding names whatever their case, the
// directory search with its attribute filter and order, stamps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "io/host_fs.hpp"
#include "io/host_names.hpp"
#include "cli/run_slots.hpp"
#include "support/host_tree.hpp"

namespace vel {
namespace {

using test::HostTree;

struct MatchCase {
    const char* pattern;
    const char* name;
    bool match;
};

TEST(Wildcards, DosRulesWithinNameAndExtension) {
    const MatchCase cases[] = {
        {"*.*", "a.txt", true},
        {"*.*", "readme", true},
        {"*", "readme", true},
        {"*", "a.txt", false},  // no '.' in the pattern: names without an extension only
        {"README.", "readme", true},
        {"*.TXT", "txt", false},
        {"A?C.TXT", "abc.txt", true},
        {"A?C.TXT", "ac.txt", false},  // '?' stands for one character inside the name
        {"A??", "a", true},            // ... or for nothing past its end
        {"A??", "abcd", false},
        {"A*B.TXT", "axyz.txt", true},  // what follows '*' in a field is not looked at
        {"*.C", "main.c", true},
        {"*.C", "main.cpp", false},
        {"*.C??", "main.cpp", true},
        {"M*.C", "MAIN.C", true},
        {"*.GZ", "a.tar.gz", true},  // split at the last dot
        {"A.*", "a.tar.gz", false},
        {"*.TAR.GZ", "b.tar.gz", true},
        // Long names are matched whole, never cut to 8.3.
        {"VERYLONGFILENAME.EXTENSION", "verylongfilename.extension", true},
        {"VERYLONGFILENAMX.EXTENSION", "verylongfilename.extension", false},
        {"VERYLONGFILENAME.EXTENSIOX", "verylongfilename.extension", false},
        {"VERYLONG*.EXT*", "verylongfilename.extension", true},
        {"VERYLONG?.*", "verylongfilename.extension", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    EXPECT_TRUE(has_wildcards("A?.C"));
    EXPECT_TRUE(has_wildcards("*"));
    EXPECT_FALSE(has_wildcards("PLAIN.TXT"));
}

using Resolve = HostTree;

TEST_F(Resolve, ExactSpellingFirstThenAnyCase) {
    file("GAME.EXE");
    file("Game.exe");
    file("other.dat");
    file("Src/Sub/file.TXT");
    EXPECT_EQ(run_names().resolve("GAME.EXE"), "GAME.EXE");
    EXPECT_EQ(run_names().resolve("Game.exe"), "Game.exe");
    EXPECT_EQ(run_names().resolve("OTHER.DAT"), "other.dat");
    EXPECT_EQ(run_names().resolve("SRC\\SUB\\FILE.TXT"), "Src/Sub/file.TXT");
    EXPECT_EQ(run_names().resolve("src/SUB\\file.txt"), "Src/Sub/file.TXT");
    EXPECT_EQ(run_names().resolve("SRC\\SUB\\"), "Src/Sub/");
    EXPECT_EQ(run_names().resolve(".\\SRC\\..\\OTHER.DAT"), "./Src/../other.dat");
    // Two spellings that differ in case only, neither exact: the first in byte order.
    file("mixed.txt");
    file("MiXed.txt");
    EXPECT_EQ(run_names().resolve("MIXED.TXT"), "MiXed.txt");
}

TEST_F(Resolve, NamesFoundNowhereStayAsSpelled) {
    dir("out");
    EXPECT_EQ(run_names().resolve("OUT\\NEW\\X.Txt"), "out/NEW/X.Txt");
    EXPECT_EQ(run_names().resolve("NOWHERE.TXT"), "NOWHERE.TXT");
    // An absolute path keeps its root.
    std::string abs = tmp_.path() + "/out/";
    EXPECT_EQ(run_names().resolve(abs + "A.B"), abs + "A.B");
}

TEST_F(Resolve, OpeningFindsTheFileWhateverItsCase) {
    file("data/Report.Txt", "contents");
    StreamPtr s = open_stream(run_names(), "DATA\\REPORT.TXT", "rb");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 8u);
    // A new file gets the existing directory's spelling and its own as given.
    StreamPtr w = open_stream(run_names(), "DATA\\NEW.BIN", "w+b");
    w->close();
    EXPECT_TRUE(exists("data/NEW.BIN"));
    EXPECT_FALSE(exists("DATA"));
}

TEST_F(Resolve, OwnChangesKeepTheRememberedListingRight) {
    file("foo.txt");
    EXPECT_EQ(run_names().resolve("FOO.TXT"), "foo.txt");
    ASSERT_TRUE(delete_file(run_names(), "FOO.TXT"));
    EXPECT_FALSE(exists("foo.txt"));
    EXPECT_EQ(run_names().resolve("FOO.TXT"), "FOO.TXT");
    StreamPtr w = open_stream(run_names(), "bar.dat", "w+b");
    w->close();
    EXPECT_EQ(run_names().resolve("BAR.DAT"), "bar.dat");
    ASSERT_TRUE(run_names().replace("bar.dat", "Baz.dat"));
    EXPECT_EQ(run_names().resolve("BAR.DAT"), "BAR.DAT");
    EXPECT_EQ(run_names().resolve("BAZ.DAT"), "Baz.dat");
}

TEST_F(Resolve, ChangesMadeBehindTheProgramAreSeen) {
    file("one.txt");
    EXPECT_EQ(run_names().resolve("ONE.TXT"), "one.txt");
    ::unlink("one.txt");
    test::write_file("One.TXT", "x");
    // A directory changed within one tick of its clock looks unchanged; give
    // it a clearly different time, as any later change would.
    age(".", -3600);
    EXPECT_EQ(run_names().resolve("ONE.TXT"), "One.TXT");
}

TEST_F(Resolve, SpellingHintNamesTheEntryFound) {
    file("A.TXT", "upper");
    file("a.txt", "lower");
    run_names().set_spelling_hint("A.TXT", "a.txt");
    EXPECT_EQ(run_names().resolve("A.TXT"), "a.txt");
    EXPECT_EQ(run_names().resolve("B.TXT"), "B.TXT");
    start_run_names();
    EXPECT_EQ(run_names().resolve("A.TXT"), "A.TXT");
}

TEST_F(Resolve, AHintBelongsToTheNamesItWasGiven) {
    file("A.TXT", "upper");
    file("a.txt", "lower");
    file("Sub/y.txt");
    file("sub/x.txt");
    HostNames other;
    run_names().set_spelling_hint("A.TXT", "a.txt");
    other.set_spelling_hint("SUB/X.TXT", "sub/x.txt");
    EXPECT_EQ(run_names().resolve("A.TXT"), "a.txt");
    EXPECT_EQ(other.resolve("A.TXT"), "A.TXT");
    // Of two directories that differ in case only, a name beside the hinted
    // one goes to the one the hint was found in, and else to the first.
    EXPECT_EQ(other.resolve("SUB/NEW.TXT"), "sub/NEW.TXT");
    EXPECT_EQ(run_names().resolve("SUB/NEW.TXT"), "Sub/NEW.TXT");
}

using Search = HostTree;

std::vector<std::string> search_all(const std::string& pattern, std::uint8_t attribute) {
    std::vector<std::string> out;
    DirSearch s;
    for (bool f = s.find_first(run_names(), pattern, attribute); f; f = s.find_next()) out.push_back(s.entry().name);
    return out;
}

TEST_F(Search, NormalFilesSortedWithoutDirectoriesOrHiddenNames) {
    file("b.txt");
    file("A.TXT");
    file("c.TXT");
    file(".hidden.txt");
    dir("d.txt");  // a directory with an extension
    dir(".git");
    file("note.doc");
    ASSERT_EQ(::mkfifo("pipe.txt", 0644), 0);
    ASSERT_EQ(::symlink("nowhere", "broken.txt"), 0);
    ASSERT_EQ(::symlink("b.txt", "link.txt"), 0);
    EXPECT_EQ(search_all("*.TXT", ATTR_NORMAL), (std::vector<std::string>{"A.TXT", "b.txt", "c.TXT", "link.txt"}));
    EXPECT_EQ(search_all("*.*", ATTR_DIRECTORY), (std::vector<std::string>{"d.txt"}));
    EXPECT_EQ(search_all("NOTE.DOC", ATTR_NORMAL), (std::vector<std::string>{"note.doc"}));
    EXPECT_TRUE(search_all("D.TXT", ATTR_NORMAL).empty());
    EXPECT_EQ(search_all("D.TXT", ATTR_DIRECTORY), (std::vector<std::string>{"d.txt"}));
    EXPECT_TRUE(search_all(".HIDDEN.TXT", ATTR_NORMAL).empty());
    EXPECT_TRUE(search_all(".", ATTR_DIRECTORY).empty());
    EXPECT_TRUE(search_all("..", ATTR_DIRECTORY).empty());
    EXPECT_TRUE(search_all("NONE*.*", ATTR_NORMAL).empty());
}

TEST_F(Search, OrderIsStableAcrossCaseAndRuns) {
    for (const char* n : {"zeta", "Alpha", "alpha", "BETA", "beta", "gamma"}) file(std::string("sub/") + n);
    auto first = search_all("SUB\\*", ATTR_NORMAL);
    EXPECT_EQ(first, (std::vector<std::string>{"Alpha", "alpha", "BETA", "beta", "gamma", "zeta"}));
    start_run_names();
    EXPECT_EQ(search_all("sub/*", ATTR_NORMAL), first);
}

TEST_F(Search, EntryCarriesHostDirectoryStampAndIdentity) {
    file("Tree/Leaf.bin", "12345");
    age("Tree/Leaf.bin", -100, 123456789);
    DirSearch s;
    ASSERT_TRUE(s.find_first(run_names(), "TREE\\L*.BIN", ATTR_NORMAL));
    EXPECT_EQ(s.host_dir(), "Tree/");
    EXPECT_EQ(s.entry_host_path(), "Tree/Leaf.bin");
    EXPECT_EQ(s.entry().size, 5u);
    EXPECT_EQ(s.entry().stamp.nanoseconds, 123456789);
    struct stat st {};
    ASSERT_EQ(::stat("Tree/Leaf.bin", &st), 0);
    EXPECT_EQ(s.entry().id.inode, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(s.entry().stamp.seconds, st.st_mtim.tv_sec);
    EXPECT_FALSE(s.find_next());
}

TEST_F(Search, ReadOnlyMeansThisUserCannotWrite) {
    file("locked.dat");
    file("open.dat");
    ASSERT_EQ(::chmod("locked.dat", 0444), 0);
    int fd = ::open("locked.dat", O_WRONLY);
    bool writable = fd >= 0;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(is_read_only(run_names(), "LOCKED.DAT"), !writable);
    if (::geteuid() != 0) {
        EXPECT_TRUE(is_read_only(run_names(), "LOCKED.DAT"));
    }
    EXPECT_FALSE(is_read_only(run_names(), "OPEN.DAT"));
    // Read-only files are still found by a search for normal files.
    EXPECT_EQ(search_all("*.DAT", ATTR_NORMAL), (std::vector<std::string>{"locked.dat", "open.dat"}));
    ASSERT_TRUE(make_writable(run_names(), "LOCKED.DAT"));
    EXPECT_EQ(mode_of("locked.dat"), 0644u);
    EXPECT_FALSE(is_read_only(run_names(), "LOCKED.DAT"));
}

class Stamps : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) old_tz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (had_tz_)
            ::setenv("TZ", old_tz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(Stamps, DosWordsFromTheModificationTime) {
    // 2024-03-15 17:00:31 UTC
    Stamp s = make_stamp(1710522031, 5);
    EXPECT_EQ(s.date, (2024 - 1980) * 512 + 3 * 32 + 15);
    EXPECT_EQ(s.time, 17 * 2048 + 0 * 32 + 31 / 2);
    EXPECT_EQ(s.seconds, 1710522031);
    EXPECT_EQ(s.nanoseconds, 5);
    // Before 1980 and after 2107 the words stop at the ends of their range.
    Stamp early = make_stamp(0, 0);
    EXPECT_EQ(early.date, 1 * 32 + 1);
    EXPECT_EQ(early.time, 0);
    Stamp late = make_stamp(4354819200LL, 0);  // 2108-01-01
    EXPECT_EQ(late.date, 127 * 512 + 12 * 32 + 31);
}

TEST_F(Stamps, OrderUsesTheFullResolution) {
    Stamp a = make_stamp(1710522031, 100);
    Stamp b = make_stamp(1710522031, 200);
    Stamp c = make_stamp(1710522032, 0);
    EXPECT_EQ(a.time, b.time);  // the same two-second step
    EXPECT_LT(stamp_compare(a, b), 0);
    EXPECT_GT(stamp_compare(b, a), 0);
    EXPECT_EQ(stamp_compare(a, a), 0);
    EXPECT_LT(stamp_compare(b, c), 0);
    // 00:30 against 17:00 on the same day: the earlier is older.
    Stamp half_past_midnight = make_stamp(1710462600, 0);  // 2024-03-15 00:30:00
    Stamp five_pm = make_stamp(1710522000, 0);             // 2024-03-15 17:00:00
    EXPECT_LT(stamp_compare(half_past_midnight, five_pm), 0);
}

}  // namespace
}  // namespace vel
