// The file set: arguments, wildcards, directory arguments, list files, the
// subdirectory walk, the names it never yields, and passes that repeat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fileset/file_set.hpp"
#include "io/host_fs.hpp"
#include "io/path_parts.hpp"
#include "support/host_tree.hpp"

namespace vel {
namespace {

using test::expect_fatal;
using Names = std::vector<std::string>;

class FileSetTest : public test::HostTree {
protected:
    // Runs a whole pass and returns the names it yielded; the notices it
    // printed (on standard error) go to printed.
    Names pass(const Names& args, bool report_missing = true, bool expand = true) {
        files().reset(args, report_missing, expand);
        return drain();
    }
    Names drain() {
        testing::internal::CaptureStderr();
        Names out;
        std::string path;
        while (files().next(path)) out.push_back(path);
        printed = testing::internal::GetCapturedStderr();
        return out;
    }
    // The set of the test, with the options given last.
    FileSet& files() {
        if (!set_) set_ = std::make_unique<FileSet>(run_names());
        return *set_;
    }
    void use(FileSetOptions options) { set_ = std::make_unique<FileSet>(run_names(), std::move(options)); }

    std::string printed;

private:
    std::unique_ptr<FileSet> set_;
};

TEST_F(FileSetTest, NoArgumentsYieldsNothing) {
    EXPECT_TRUE(pass({}).empty());
    EXPECT_EQ(printed, "");
    std::string path = "unchanged";
    EXPECT_FALSE(files().next(path));
    EXPECT_EQ(path, "unchanged");
}

TEST_F(FileSetTest, PatternsYieldUpperCasedPathsInOrder) {
    file("src/main.c");
    file("src/Util.C");
    file("src/readme");
    file("src/.hidden.c");
    dir("src/dir.c");
    file("src/locked.c");
    ASSERT_EQ(::chmod("src/locked.c", 0444), 0);
    EXPECT_EQ(pass({"src\\*.c"}), (Names{"SRC\\LOCKED.C", "SRC\\MAIN.C", "SRC\\UTIL.C"}));
    EXPECT_EQ(printed, "");
    // Each yielded path opens the file it was found as.
    files().reset({"SRC/U*.*"}, true, true);
    std::string path;
    ASSERT_TRUE(files().next(path));
    EXPECT_EQ(path, "SRC/UTIL.C");
    EXPECT_EQ(run_names().resolve(path), "src/Util.C");
}

// A name spelled exactly so on disk is the one found; a name that differs
// in case only is taken when no exact spelling exists.
TEST_F(FileSetTest, TheExactSpellingIsFoundBeforeACaseVariant) {
    file("demo.dat", "lower");
    file("DEMO.DAT", "upper");
    file("Only.Txt");
    dir("src");
    dir("SRC");
    file("src/a.c", "lower dir");
    file("SRC/a.c", "upper dir");
    struct {
        const char* typed;
        const char* host;
    } cases[] = {
        {"demo.dat", "demo.dat"}, {"DEMO.DAT", "DEMO.DAT"}, {"Demo.Dat", "DEMO.DAT"},
        {"only.txt", "Only.Txt"}, {"src/a.c", "src/a.c"},   {"SRC/a.c", "SRC/a.c"},
        {"src\\A.C", "src/a.c"},
    };
    for (const auto& c : cases) {
        Names got = pass({c.typed});
        ASSERT_EQ(got.size(), 1u) << c.typed;
        EXPECT_EQ(got[0], upcase(c.typed)) << c.typed;
        EXPECT_EQ(run_names().resolve(got[0]), c.host) << c.typed;
        EXPECT_EQ(printed, "") << c.typed;
    }
    // A directory argument as typed: "src" is not "SRC".
    EXPECT_EQ(pass({"src"}), Names{"SRC\\A.C"});
    EXPECT_EQ(run_names().resolve("SRC\\A.C"), "src/a.c");
}

TEST_F(FileSetTest, MissingNamesAreReportedAndTheRunGoesOn) {
    file("here.txt");
    EXPECT_EQ(pass({"nope.txt", "here.txt", "gone\\*.*"}), (Names{"HERE.TXT"}));
    EXPECT_EQ(printed, "Can't Find: NOPE.TXT\nCan't Find: GONE\\*.*\n");
    EXPECT_EQ(files().missing_count(), 2u);
    // A second pass over the same arguments adds up; new arguments start afresh.
    files().reset(true, true);
    drain();
    EXPECT_EQ(files().missing_count(), 4u);
    EXPECT_EQ(pass({"nope.txt"}, false, true), Names{});
    EXPECT_EQ(printed, "");
    EXPECT_EQ(files().missing_count(), 0u);
}

TEST_F(FileSetTest, ANameGivenTwiceIsYieldedTwice) {
    file("a.c");
    EXPECT_EQ(pass({"A.C", "a.c"}), (Names{"A.C", "A.C"}));
}

TEST_F(FileSetTest, DirectoryArgumentsStandForTheirFiles) {
    file("src/one.txt");
    file("src/two");
    dir("src/sub");
    dir("empty");
    EXPECT_EQ(pass({"src"}), (Names{"SRC\\ONE.TXT", "SRC\\TWO"}));
    // A directory holding no file is reported as typed.
    EXPECT_EQ(pass({"empty"}), Names{});
    EXPECT_EQ(printed, "Can't Find: EMPTY\n");
    // A separator at the end, as a shell completes it, names the directory too.
    EXPECT_EQ(pass({"src/"}), (Names{"SRC/ONE.TXT", "SRC/TWO"}));
    // In literal mode the pattern itself is handed back.
    EXPECT_EQ(pass({"src", "X*.Y"}, true, false), (Names{"SRC\\*.*", "X*.Y"}));
}

TEST_F(FileSetTest, WhatIsNeverTakenForADirectory) {
    file("plain.txt");
    file("sfile");
    dir("src");
    file("src/inside");
    // "." and ".." are names, not directories; a wildcard is never a directory.
    EXPECT_EQ(pass({".", ".."}), Names{});
    EXPECT_EQ(printed, "Can't Find: .\nCan't Find: ..\n");
    EXPECT_EQ(pass({"s*"}), (Names{"SFILE"}));
}

TEST_F(FileSetTest, ListFilesWithCrLfLines) {
    file("list", "a.c\r\n\r\nb.c\r\n");
    EXPECT_EQ(pass({"@list"}, true, false), (Names{"A.C", "B.C"}));
    file("a.c");
    file("b.c");
    EXPECT_EQ(pass({"@LIST", "A.C"}), (Names{"A.C", "B.C", "A.C"}));
}

TEST_F(FileSetTest, ListLinesEndAtLfOrCrAndLastLineNeedsNoEnd) {
    file("x.dat");
    file("y.dat");
    file("z.dat");
    file("list", "x.dat\ny.dat\rjunk\nz.dat");
    EXPECT_EQ(pass({"@list"}), (Names{"X.DAT", "Y.DAT", "Z.DAT"}));
}

TEST_F(FileSetTest, ListLinesAreSearchedAsFileNames) {
    dir("src");
    file("src/f.txt");
    file("list", "SRC\r\nsrc\\*.TXT\r\n@other\r\n");
    EXPECT_EQ(pass({"@list"}), (Names{"SRC\\F.TXT"}));
    EXPECT_EQ(printed, "Can't Find: SRC\nCan't Find: @OTHER\n");
}

TEST_F(FileSetTest, LongListLinesComeInPieces) {
    std::string longname(kListLineLimit + 904, 'q');
    file("list", longname + "\r\nshort\r\n");
    Names got = pass({"@list"}, true, false);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(kListLineLimit, 'Q'));
    EXPECT_EQ(got[1], std::string(904, 'Q'));
    EXPECT_EQ(got[2], "SHORT");
}

TEST_F(FileSetTest, LongNamesAreFoundWhole) {
    std::string name = "a file name far longer than eight dot three.extension";
    file(name);
    file("x/" + name);
    EXPECT_EQ(pass({"*.EXTENSION"}), (Names{upcase(name)}));
    EXPECT_EQ(pass({"x\\" + name}), (Names{"X\\" + upcase(name)}));
}

TEST_F(FileSetTest, MissingListFileEndsTheRun) {
    files().reset({"@nolist"}, true, true);
    std::string path;
    FatalError e = expect_fatal([&] { files().next(path); });
    EXPECT_EQ(e.code, ERR_CANT_OPEN);
    EXPECT_EQ(e.name, "nolist") << "the name as typed";
}

TEST_F(FileSetTest, RecursionWalksInPreOrder) {
    file("top.c");
    file("a/x.c");
    file("a/b/y.c");
    file("a/b/notes.txt");
    file("C/z.c");
    file(".git/w.c");
    file("a/.cache/v.c");
    dir("d");
    files().set_recurse(true);
    EXPECT_EQ(pass({"*.C"}), (Names{"TOP.C", "A\\X.C", "A\\B\\Y.C", "C\\Z.C"}));
    EXPECT_EQ(printed, "");
    // The name part is applied in every directory below the pattern's own.
    EXPECT_EQ(pass({"A\\*.*"}), (Names{"A\\X.C", "A\\B\\NOTES.TXT", "A\\B\\Y.C"}));
    // Reported only when no directory of the tree held a match.
    EXPECT_EQ(pass({"*.H", "A\\B\\Y.C"}), (Names{"A\\B\\Y.C"}));
    EXPECT_EQ(printed, "Can't Find: *.H\n");
    EXPECT_EQ(pass({"*.TXT"}), (Names{"A\\B\\NOTES.TXT"}));
    EXPECT_EQ(printed, "");
}

TEST_F(FileSetTest, RecursionDoesNotFollowLinkedDirectories) {
    file("real/f.c");
    ASSERT_EQ(::symlink(".", "real/loop"), 0);
    files().set_recurse(true);
    EXPECT_EQ(pass({"*.C"}), (Names{"REAL\\F.C"}));
}

TEST_F(FileSetTest, NamesDifferingInCaseOnlyAreEachOpenedAsFound) {
    file("sub/A.TXT", "upper");
    file("sub/a.txt", "lower");
    files().reset({"sub\\*.txt"}, true, true);
    std::string path;
    ASSERT_TRUE(files().next(path));
    EXPECT_EQ(path, "SUB\\A.TXT");
    EXPECT_EQ(run_names().resolve(path), "sub/A.TXT");
    ASSERT_TRUE(files().next(path));
    EXPECT_EQ(path, "SUB\\A.TXT");
    EXPECT_EQ(run_names().resolve(path), "sub/a.txt");
    EXPECT_FALSE(files().next(path));
}

TEST_F(FileSetTest, TheArchiveAndTheProgramsTemporariesAreSkipped) {
    file("arc.qzv");
    file("keep.txt");
    // Temporaries of this run and stale ones of a run that was killed, in
    // any directory and under any case.
    for (const char* t : {"QZVTEMP1.$$$", "QZVTEMP2.$$$", "QZVTEMP2.$$$.a1b2c3", "qzvtemp3.$$$.x"})
        file(t);
    use({false, "ARC.QZV"});
    EXPECT_EQ(pass({"*.*"}), (Names{"KEEP.TXT"}));
    EXPECT_EQ(pass({"QZVTEMP2.$$$.A1B2C3"}), Names{});
    // Also when the name is written another way.
    use({false, ".\\ARC.QZV"});
    dir("work");
    file("work/QZVTEMP2.$$$.zz");
    file("work/QZVTEMP2.TXT");  // not a name the program gives its temporaries
    EXPECT_EQ(pass({"*.*", "work\\*.*", ".\\work\\*.*"}), (Names{"KEEP.TXT", "WORK\\QZVTEMP2.TXT", ".\\WORK\\QZVTEMP2.TXT"}));
    files().set_recurse(true);
    EXPECT_EQ(pass({"*.*"}), (Names{"KEEP.TXT", "WORK\\QZVTEMP2.TXT"}));
}

TEST_F(FileSetTest, ResetGivesTheSameSequenceAgain) {
    file("a/one.c");
    file("a/b/two.c");
    file("a/b/c/three.c");
    file("d/four.c");
    file("x.txt");
    file("list", "*.c\r\nx.txt\r\nmissing\r\n");
    files().set_recurse(true);
    const Names args{"@list", "*.TXT", "A"};
    Names first = pass(args);
    std::string first_printed = printed;
    EXPECT_EQ(first, (Names{"A\\ONE.C", "A\\B\\TWO.C", "A\\B\\C\\THREE.C", "D\\FOUR.C", "X.TXT", "X.TXT",
                            "A\\ONE.C", "A\\B\\TWO.C", "A\\B\\C\\THREE.C"}));
    EXPECT_EQ(first_printed, "Can't Find: MISSING\n");
    // Stopped with the list file open and the walk two levels down.
    for (std::size_t stop = 1; stop <= first.size(); ++stop) {
        files().reset(args, false, true);
        std::string path;
        for (std::size_t i = 0; i < stop; ++i) ASSERT_TRUE(files().next(path));
        files().reset(true, true);
        EXPECT_EQ(drain(), first) << "stopped after " << stop;
        EXPECT_EQ(printed, first_printed);
    }
}

// Names the walk cannot work on are passed over one by one with a notice
// naming each, and the walk goes on with the rest of the tree.
TEST_F(FileSetTest, BackslashNamesArePassedOverWithANotice) {
    file("a.txt");
    file("odd\\name.txt");
    file("sub/b.txt");
    file("sub/x\\y.txt");
    dir("back\\slash");
    file("back\\slash/c.txt");
    files().set_recurse(true);
    EXPECT_EQ(pass({"*.*"}), (Names{"A.TXT", "SUB\\B.TXT"}));
    const std::string notices = printed;
    EXPECT_EQ(notices,
              "Name With Backslash Skipped: odd\\name.txt\n"
              "Name With Backslash Skipped: back\\slash/\n"
              "Name With Backslash Skipped: sub/x\\y.txt\n");
    EXPECT_EQ(files().skipped(), 3u);
}

TEST_F(FileSetTest, DirectoriesPastTheHostsLongestPathAreEachReported) {
    // Levels of 200 characters: the 20th passes 4,096 bytes. Made from
    // descriptors, as no path of that length can be given whole.
    const std::string level(200, 'd');
    int fd = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 22; ++i) {
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
        int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        int f = ::openat(next, "f.txt", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(f, 0);
        ::close(f);
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    file("top.txt");
    files().set_recurse(true);
    Names got = pass({"*.TXT"});
    const std::string notices = printed;
    // Every level whose files can be named is walked; the first that cannot
    // be is named in a notice (nothing below it is reached without it).
    const std::size_t reachable = (PATH_MAX - 1 - 5) / (level.size() + 1);  // "f.txt" below the levels
    ASSERT_EQ(got.size(), 1 + reachable) << notices.substr(0, 100);
    EXPECT_EQ(got.front(), "TOP.TXT");
    EXPECT_EQ(got.back().size(), reachable * (level.size() + 1) + 5);
    EXPECT_EQ(files().skipped(), 1u);
    EXPECT_EQ(notices.rfind("Path Too Long, Skipped: ", 0), 0u) << notices.substr(0, 80);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), '\n'), 1);
}

}  // namespace
}  // namespace vel
