// Output paths, directories, the skipping of a run's own outputs, the update
// test, the replacing of finished outputs and the moving of file regions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "fileset/file_set.hpp"
#include "cli/run_outputs.hpp"
#include "cli/update_rule.hpp"
#include "io/output_paths.hpp"
#include "io/private_temp.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"
#include "support/inplace_archive.hpp"
#include "support/host_tree.hpp"

namespace vel {
namespace {

using test::expect_fatal;
using test::insert_gap;
using test::kTemp3Name;
using test::remove_region;

// The helpers share state through slots: begin puts the source path there and opens the pair, and
// after a return of 1 the test ends the file with finish_with, which keeps the output, or with
// drop, which gives it up.
class OutputPaths : public test::HostTree {
protected:
    // What a driver does for one file up to the work itself.
    int begin(const std::string& source) {
        // The source path has to be set first, because with no target directory build_dest_path
        // takes the output's directory from it.
        slots.source_path = source;
        build_dest_path(settings.target_dir);
        return open_pair();
    }
    // Writes the output, closes both streams and keeps the output.
    void finish_with(const std::string& contents) {
        write_block(contents.data(), static_cast<std::uint32_t>(contents.size()), *slots.dest_stream);
        // Both streams are closed before finish_output, so that the file which gets the final name
        // is complete.
        close_slot(slots.source_stream);
        close_slot(slots.dest_stream);
        finish_output();
    }
    // Only the source is closed here; the output, stream and file alike, is left to drop_output,
    // and the tests can begin the next file right after it.
    void drop() {
        close_slot(slots.source_stream);
        drop_output();
    }
    // The names in a directory that the program gives its temporaries.
    std::vector<std::string> temps_in(const std::string& rel = ".") {
        std::vector<std::string> out;
        for (const std::string& n : names_in(rel))
            if (is_private_temp_name(n)) out.push_back(n);
        return out;
    }
    // A packed DATA header recording the lengths, padded past 18 bytes.
    static std::string packed_copy(std::uint32_t unpacked, std::uint32_t packed, char method = 1) {
        std::string s = "QZV";
        s += method;
        // Each length is written as four bytes, high byte first: 1000 goes in as 00 00 03 E8.
        for (std::uint32_t v : {unpacked, packed})
            for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
        // Three magic bytes, the method and two lengths make 12 bytes, so these zeros bring the
        // copy to 24. A copy of exactly 18 bytes is refused by the update test, so the padding
        // must not shrink to that.
        s += std::string(12, '\0');
        return s;
    }
};

TEST_F(OutputPaths, WorkAndDestinationPaths) {
    // With no work directory the temporary's name stands alone. A work directory is given with its
    // separator at the end, and the result holds no second one.
    EXPECT_EQ(work_path(settings.work_dir, kTemp1Name), "QZVTEMP1.$$$");
    settings.work_dir = "TMP\\";
    EXPECT_EQ(work_path(settings.work_dir, kTemp1Name), "TMP\\QZVTEMP1.$$$");
    EXPECT_EQ(work_path(settings.work_dir, kTemp3Name), "TMP\\QZVTEMP3.$$$");

    // With an empty target the output goes beside the source: everything up to the last separator
    // is kept, whether that is a backslash or a slash, and a source without a directory gives the
    // bare name. A target directory takes the place of the source's directory altogether.
    const struct {
        const char* source;
        const char* target;
        const char* dest;
    } cases[] = {
        {"SRC\\A.TXT", "", "SRC\\QZVTEMP2.$$$"},
        {"SRC/SUB/A.TXT", "", "SRC/SUB/QZVTEMP2.$$$"},
        {"A.TXT", "", "QZVTEMP2.$$$"},
        {"SRC\\A.TXT", "OUT\\", "OUT\\QZVTEMP2.$$$"},
        {"A VERY LONG DIRECTORY NAME THAT GOES ON AND ON AND ON PAST ANY DOS LIMIT AT ALL\\SUB\\A.TXT", "",
         "A VERY LONG DIRECTORY NAME THAT GOES ON AND ON AND ON PAST ANY DOS LIMIT AT ALL\\SUB\\QZVTEMP2.$$$"},
    };
    for (const auto& c : cases) {
        slots.source_path = c.source;
        settings.target_dir = c.target;
        // Only the plain temporary name is built at this stage. The name open_pair really uses has
        // a further suffix after a dot, and dest_path then holds that longer name.
        build_dest_path(settings.target_dir);
        EXPECT_EQ(slots.dest_path, c.dest) << c.source;
    }
}

TEST_F(OutputPaths, MakeDirsCreatesEveryMissingLevel) {
    make_dirs(run_names(), "OUT\\A\\B\\");
    EXPECT_TRUE(std::filesystem::is_directory("OUT/A/B"));
    make_dirs(run_names(), "OUT\\A\\B\\");  // again: nothing to do
    // Existing levels are found whatever their case; new ones are made as spelled.
    dir("lower");
    make_dirs(run_names(), "LOWER\\NEW/DEEP\\");
    EXPECT_TRUE(std::filesystem::is_directory("lower/NEW/DEEP"));
    // On a host that tells case apart, this shows that the existing directory was used and no
    // second one was made beside it.
    EXPECT_FALSE(exists("LOWER"));
    // What follows the last separator is not a directory.
    make_dirs(run_names(), "ONLY\\NOT.THIS");
    EXPECT_TRUE(std::filesystem::is_directory("ONLY"));
    EXPECT_FALSE(exists("ONLY/NOT.THIS"));
    // From the root of an absolute path.
    make_dirs(run_names(), tmp_.path() + "\\ABS\\X\\");
    EXPECT_TRUE(std::filesystem::is_directory("ABS/X"));
    auto before = names_in();
    // An empty path is what a run without a target directory would pass; it makes nothing and is
    // no error.
    make_dirs(run_names(), "");
    EXPECT_EQ(names_in(), before);
}

TEST_F(OutputPaths, MakeDirsFailsOnAPlainFileInTheWay) {
    file("OUT", "a file");
    FatalError e = expect_fatal([] { make_dirs(run_names(), "OUT\\A\\"); });
    EXPECT_EQ(e.code, ERR_CANT_MAKE_DIR);
    EXPECT_EQ(e.name, "OUT");
    file("deep/FILE", "x");
    e = expect_fatal([] { make_dirs(run_names(), "DEEP\\FILE\\SUB\\"); });
    EXPECT_EQ(e.code, ERR_CANT_MAKE_DIR);
    // The error names the path only as far as the level that failed, without a separator at its
    // end and in the caller's spelling, not the one on disk (deep/FILE).
    EXPECT_EQ(e.name, "DEEP\\FILE");
}

TEST_F(OutputPaths, MakeDirsNeverMakesADrive) {
    // A drive means nothing on the host: "C:" is never made, and the first
    // level below it cannot be.
    FatalError e = expect_fatal([] { make_dirs(run_names(), "C:\\OUT\\"); });
    EXPECT_EQ(e.code, ERR_CANT_MAKE_DIR);
    EXPECT_EQ(e.name, "C:\\OUT");
    EXPECT_FALSE(exists("C:"));
}

TEST_F(OutputPaths, FileStampFindsNormalFilesOnly) {
    file("plain.dat");
    // The second argument is an offset from now in seconds, negative for the past, and the third
    // sets the nanoseconds, so that both halves of the stamp can be checked.
    age("plain.dat", -5000, 42);
    file(".hidden");
    dir("folder");
    Stamp s;
    ASSERT_EQ(file_stamp(run_names(), "PLAIN.DAT", s), 0);
    EXPECT_EQ(s.seconds, std::time(nullptr) - 5000);
    EXPECT_EQ(s.nanoseconds, 42);
    // The stamp starts from a known value so that the loop can show two things for a directory, a
    // dot file and a missing file: the call returns 1, and it leaves the caller's stamp as it was.
    Stamp marker = make_stamp(1000, 7);
    for (const char* p : {"FOLDER", ".HIDDEN", "MISSING.DAT"}) {
        Stamp t = marker;
        EXPECT_EQ(file_stamp(run_names(), p, t), 1) << p;
        EXPECT_EQ(stamp_compare(t, marker), 0) << p;
    }
}

TEST_F(OutputPaths, OpenPairSkipsOnlyTheRunsOwnOutputs) {
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
        file(n, std::string("old ") + n);
        age(n, -3600);
    }
    file("future.txt");
    // One day ahead of the clock: a stamp later than the run's start must not by itself make a
    // file count as an output of the run.
    age("future.txt", 86400);

    ASSERT_EQ(begin("A.TXT"), 1);  // the first call sets the run-start stamp
    ASSERT_EQ(temps_in().size(), 1u);
    // The temporary lies in the source's own directory, since no target is set, and dest_path has
    // been changed to the name with the suffix.
    EXPECT_EQ(temps_in()[0].rfind("QZVTEMP2.$$$.", 0), 0u);
    EXPECT_EQ(slots.dest_path, temps_in()[0]);
    Stamp run_start;
    ASSERT_TRUE(run_start_stamp(run_start));
    finish_with("packed a");
    EXPECT_EQ(read("a.txt"), "packed a");

    // The output met again by the directory search is passed over silently.
    ASSERT_EQ(begin("A.TXT"), 0);
    EXPECT_FALSE(slots.source_stream);
    EXPECT_FALSE(slots.dest_stream);
    EXPECT_TRUE(temps_in().empty());
    EXPECT_EQ(read("a.txt"), "packed a");

    // Files from before the run and from the future are worked on.
    ASSERT_EQ(begin("B.TXT"), 1);
    drop();
    ASSERT_EQ(begin("FUTURE.TXT"), 1);
    drop();

    // A file written during the run by someone else, or just before it
    // within one tick of the clock, is not one of the run's outputs.
    file("fresh.txt", "new");
    ASSERT_EQ(begin("FRESH.TXT"), 1);
    drop();

    // Outputs in a target directory are known too.
    settings.target_dir = "OUT\\";
    make_dirs(run_names(), settings.target_dir);
    ASSERT_EQ(begin("C.TXT"), 1);
    finish_with("packed c");
    EXPECT_EQ(read("OUT/c.txt"), "packed c");
    EXPECT_EQ(read("c.txt"), "old c.txt");
    // With the target cleared, the finished output is itself offered as a source, as when a
    // directory search reaches the target directory later in the same run.
    settings.target_dir.clear();
    ASSERT_EQ(begin("OUT\\C.TXT"), 0);
    Stamp again;
    ASSERT_TRUE(run_start_stamp(again));
    EXPECT_EQ(stamp_compare(again, run_start), 0);  // set once for the run
}

// Runs the check as an ordinary user: root can write every file, so under
// root (as in CI) it runs in a child that has given up root.
template <typename F>
bool as_ordinary_user(const std::string& tree, F&& check) {
    if (::geteuid() != 0) return check();
    ::chmod(tree.c_str(), 0777);
    // The check runs in the child, so what it changes in memory is lost to the parent; only its
    // files and the exit code come back. It must therefore report through its return value, as a
    // failed EXPECT in the child would not reach the parent's test.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to go first: once the user id is no longer root, the process may not
        // change its group any more. Code 2 keeps a failure here apart from a check that returned
        // false. Leaving by _exit skips the destructors and exit handlers that belong to the
        // parent, which still needs its tree.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as a failure, just like exit codes 1 and 2.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(OutputPaths, OpenPairReadsAReadOnlySource) {
    file("locked.txt", "kept");
    ASSERT_EQ(::chmod("locked.txt", 0444), 0);
    EXPECT_TRUE(as_ordinary_user(tmp_.path(), [this] {
        if (!is_read_only(run_names(), "LOCKED.TXT")) return false;
        if (begin("LOCKED.TXT") != 1 || !slots.source_stream || slots.source_stream->get() != 'k') return false;
        finish_with("packed");
        // The output replaces the read-only source and takes over its mode, so the file is still
        // 0444 afterwards although its contents are new.
        return read("locked.txt") == "packed" && mode_of("locked.txt") == 0444 && temps_in().empty();
    }));
}

TEST_F(OutputPaths, OpenPairFailsWithoutTheOutputDirectory) {
    file("a.dat");
    settings.target_dir = "MISSING\\";
    FatalError e = expect_fatal([this] { begin("A.DAT"); });
    EXPECT_EQ(e.code, ERR_CANT_OPEN);
    // The error gives the temporary's plain name as build_dest_path made it, without the suffix.
    EXPECT_EQ(e.name, "MISSING\\QZVTEMP2.$$$");
}

TEST_F(OutputPaths, UpdateTestAcceptsOnlyAnUpToDatePackedCopy) {
    const std::string source(1000, 's');
    file("src/data.bin", source);
    age("src/data.bin", -600);
    settings.target_dir = "OUT\\";
    settings.update = true;
    settings.file_type = TYPE_DATA;
    // Each call writes a fresh copy and sets up slots and totals again, so the cases do not depend
    // on one another. The settings are not reset here and carry over from case to case.
    auto check = [&](const std::string& copy, long copy_age, int want, const char* what) {
        file("out/data.bin", copy);
        age("out/data.bin", copy_age);
        slots.source_path = "SRC\\DATA.BIN";
        build_dest_path(settings.target_dir);
        totals.unpacked_len = static_cast<std::uint32_t>(source.size());
        // A value no case could produce, so that a success which failed to store the packed length
        // would show.
        totals.packed_len = 1234567;
        EXPECT_EQ(update_test(), want) << what;
        if (want == 1) {
            // The result comes from the length recorded in the copy plus 18, here 400 + 18 = 418,
            // and not from the size of the copy on disk, which is 24 bytes.
            EXPECT_EQ(totals.packed_len, 400u + 18u) << what;
        }
    };
    // The source is 600 seconds old, so a copy aged 60 is newer and passes, while the one aged
    // 6000 below is older and fails although its header is right.
    check(packed_copy(1000, 400), -60, 1, "up to date");
    check(packed_copy(1000, 400, 7), 0, 1, "the method byte is not looked at");
    check(packed_copy(999, 400), -60, 0, "recorded length differs");
    check(packed_copy(1000, 400), -6000, 0, "copy older than the source");
    check("QZX" + packed_copy(1000, 400).substr(3), -60, 0, "wrong magic");
    check(packed_copy(1000, 400).substr(0, 18), -60, 0, "only 18 bytes");
    settings.update = false;
    check(packed_copy(1000, 400), -60, 0, "option u off");
    settings.update = true;
    settings.file_type = TYPE_PC;
    check(packed_copy(1000, 400), -60, 0, "not a DATA file");
    settings.file_type = TYPE_DATA;
    ::unlink("out/data.bin");
    slots.source_path = "SRC\\DATA.BIN";
    build_dest_path(settings.target_dir);
    EXPECT_EQ(update_test(), 0) << "no copy";
    settings.target_dir.clear();
    // The source itself now looks like a packed copy with the right length, yet the answer stays
    // 0: without a target directory there is no separate copy to compare with.
    file("src/data.bin", packed_copy(1000, 400));
    build_dest_path(settings.target_dir);
    EXPECT_EQ(update_test(), 0) << "no target directory";
}

TEST_F(OutputPaths, FinishInPlaceKeepsTheSourceSpelling) {
    file("Dir/game.exe", "original");
    ASSERT_EQ(::chmod("Dir/game.exe", 0750), 0);
    ASSERT_EQ(begin("DIR\\GAME.EXE"), 1);
    // The directory part of dest_path keeps the caller's spelling; the spelling on disk matters
    // only for the name the finished file gets.
    EXPECT_EQ(slots.dest_path.rfind("DIR\\QZVTEMP2.$$$.", 0), 0u) << slots.dest_path;
    finish_with("packed");
    EXPECT_EQ(names_in("Dir"), (std::vector<std::string>{"game.exe"}));
    EXPECT_EQ(read("Dir/game.exe"), "packed");
    // The output begins as a new file, so the source's permission bits have to be carried over to
    // it.
    EXPECT_EQ(mode_of("Dir/game.exe"), 0750u);
    EXPECT_EQ(names_in(), (std::vector<std::string>{"Dir"}));
}

TEST_F(OutputPaths, FinishIntoTargetUsesTheSourceSpelling) {
    file("src/Game.Exe", "original");
    settings.target_dir = "OUT\\";
    make_dirs(run_names(), settings.target_dir);
    ASSERT_EQ(begin("SRC\\GAME.EXE"), 1);
    finish_with("packed");
    EXPECT_EQ(names_in("OUT"), (std::vector<std::string>{"Game.Exe"}));
    EXPECT_EQ(read("OUT/Game.Exe"), "packed");
    EXPECT_EQ(read("src/Game.Exe"), "original");
}

TEST_F(OutputPaths, SameNamesFromManyDirectoriesLeaveTheLastInTheTarget) {
    file("a/x.txt", "from a");
    file("b/X.TXT", "from b");
    settings.target_dir = "OUT\\";
    make_dirs(run_names(), settings.target_dir);
    ASSERT_EQ(begin("A\\X.TXT"), 1);
    finish_with("packed a");
    ASSERT_EQ(begin("B\\X.TXT"), 1);
    finish_with("packed b");
    // The second output replaces the first although their names differ in case, and the file is
    // then spelled like the later source.
    EXPECT_EQ(names_in("OUT"), (std::vector<std::string>{"X.TXT"}));
    EXPECT_EQ(read("OUT/X.TXT"), "packed b");
}

TEST_F(OutputPaths, InPlaceOverTwinsThatDifferInCaseOnly) {
    // Two directories and two files whose names differ in case only: each
    // file found is the one replaced, through a temporary beside it.
    file("sub/a.txt", "sub lower");
    file("sub/A.TXT", "sub upper");
    file("SUB/a.txt", "SUB lower");
    FileSet files(run_names(), {true, ""});
    files.reset({"*.TXT"}, true, true);
    std::vector<std::string> seen;
    // The search writes each path straight into slots.source_path, so the steps of begin are done
    // by hand here.
    while (files.next(slots.source_path)) {
        build_dest_path(settings.target_dir);
        ASSERT_EQ(open_pair(), 1) << slots.source_path;
        // The old contents go into the new output, which proves later that the file read and the
        // file replaced were the same one.
        std::string old(file_length(*slots.source_stream), '\0');
        read_block(old.data(), static_cast<std::uint32_t>(old.size()), *slots.source_stream);
        finish_with("done: " + old);
        seen.push_back(slots.source_path);
    }
    // All three paths come out the same in upper case, so the path text alone cannot tell the
    // twins apart; only the contents checked below can.
    EXPECT_EQ(seen, (std::vector<std::string>{"SUB\\A.TXT", "SUB\\A.TXT", "SUB\\A.TXT"}));
    EXPECT_EQ(read("sub/a.txt"), "done: sub lower");
    EXPECT_EQ(read("sub/A.TXT"), "done: sub upper");
    EXPECT_EQ(read("SUB/a.txt"), "done: SUB lower");
    EXPECT_EQ(names_in("sub"), (std::vector<std::string>{"A.TXT", "a.txt"}));
    EXPECT_EQ(names_in("SUB"), (std::vector<std::string>{"a.txt"}));
}

TEST_F(OutputPaths, FinishReplacesTheTargetFileUnderAnyCase) {
    file("src/game.exe", "new");
    file("out/GAME.EXE", "older copy");
    file("out/keep.txt", "keep");
    settings.target_dir = "OUT\\";
    ASSERT_EQ(begin("SRC\\GAME.EXE"), 1);
    finish_with("packed");
    // The old copy is gone rather than left beside the new one under another case, and its
    // neighbour is untouched.
    EXPECT_EQ(names_in("out"), (std::vector<std::string>{"game.exe", "keep.txt"}));
    EXPECT_EQ(read("out/game.exe"), "packed");
}

TEST_F(OutputPaths, FinishReplacesAReadOnlyTargetFile) {
    file("a.txt", "source");
    file("out/a.txt", "read-only copy");
    ASSERT_EQ(::chmod("out/a.txt", 0444), 0);
    settings.target_dir = "OUT\\";
    ASSERT_EQ(begin("A.TXT"), 1);
    finish_with("packed");
    EXPECT_EQ(read("out/a.txt"), "packed");
    EXPECT_EQ(mode_of("out/a.txt"), 0644u);  // readable and writable, as after removing the mark
}

TEST_F(OutputPaths, FailedRenameKeepsTheTemporary) {
    file("src/name.dat", "source");
    dir("out/name.dat/inside");  // a directory where the file should go
    settings.target_dir = "OUT\\";
    ASSERT_EQ(begin("SRC\\NAME.DAT"), 1);
    FatalError e = expect_fatal([this] { finish_with("packed"); });
    EXPECT_EQ(e.code, ERR_CANT_RENAME);
    // Here the error names the temporary with its suffix, since that is the file where the
    // finished output can still be found.
    EXPECT_EQ(e.name, slots.dest_path);
    EXPECT_EQ(e.name.rfind("OUT\\QZVTEMP2.$$$.", 0), 0u) << e.name;
    ASSERT_EQ(temps_in("out").size(), 1u);
    EXPECT_EQ(read("out/" + temps_in("out")[0]), "packed");
    EXPECT_EQ(read("src/name.dat"), "source");
    // The fatal error's clean-up removes it.
    cleanup_work_temporaries();
    EXPECT_TRUE(temps_in("out").empty());
}

TEST_F(OutputPaths, FinishedFileIsNeverMissingUnderItsName) {
    file("watched.bin", "first");
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::thread watcher([&] {
        struct stat st {};
        while (!stop.load()) {
            // Only a missing name is counted. Removing the old file and then renaming the new one
            // would open a short gap that this loop could hit, so the replacement has to be a
            // single step.
            if (::stat("watched.bin", &st) != 0 && errno == ENOENT) ++missing;
        }
    });
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(begin("WATCHED.BIN"), 1);
        finish_with("round " + std::to_string(i));
        reset_output_paths();  // a new run, so that the last round's output is taken again
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(read("watched.bin"), "round 299");
}

class RegionMoves : public test::HostTree {
protected:
    // Reads the whole stream from its start and then puts the position back, so that a check in
    // the middle of a test does not change where the next read or write falls.
    std::string contents(Stream& s) {
        std::uint64_t pos = s.tell();
        s.seek(0, SeekFrom::start);
        std::string out(s.size(), '\0');
        s.read(out.data(), out.size());
        s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
        return out;
    }
};

TEST_F(RegionMoves, InsertGapMovesTheTailUp) {
    file("arc.qzv", "ABCDEFGH");
    settings.work_dir = "WORK\\";
    dir("WORK");
    slots.archive_stream = open_stream(run_names(), "ARC.QZV", "r+b");
    // The tail DEFGH moves from offset 3 to offset 5, so the stream grows from 8 to 10 bytes and
    // is left at its end. Offsets 3 and 4 still hold D and E.
    insert_gap(*slots.archive_stream, 3, 2);
    EXPECT_EQ(slots.archive_stream->tell(), 10u);
    // The gap keeps the start of the old tail; the caller writes over it.
    EXPECT_EQ(contents(*slots.archive_stream), "ABCDEDEFGH");
    // The third temporary is closed and deleted by the time the call returns, but its path stays
    // in the slot, which shows that it was placed in the work directory.
    EXPECT_FALSE(slots.temp3_stream);
    EXPECT_TRUE(names_in("WORK").empty());
    EXPECT_EQ(slots.temp3_path.rfind("WORK\\QZVTEMP3.$$$.", 0), 0u) << slots.temp3_path;
}

TEST_F(RegionMoves, InsertGapOverManyPieces) {
    std::string data(150000, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes and hide a piece moved to a wrong
    // multiple of that. The second term shifts the pattern every 251 bytes, so such a mistake
    // shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    file("big.bin", data);
    slots.archive_stream = open_stream(run_names(), "BIG.BIN", "r+b");
    // The 149900 bytes after offset 100 move up by 70000, less than their own length, so the old
    // and new places overlap and an unread part of the tail must not be overwritten.
    insert_gap(*slots.archive_stream, 100, 70000);
    std::string got = contents(*slots.archive_stream);
    ASSERT_EQ(got.size(), data.size() + 70000);
    EXPECT_EQ(got.substr(0, 100), data.substr(0, 100));
    EXPECT_EQ(got.substr(70100), data.substr(100));
}

TEST_F(RegionMoves, RemoveRegionRebuildsTheArchiveInPlace) {
    file("Arcs/Store.qzv", "0123456789");
    ASSERT_EQ(::chmod("Arcs/Store.qzv", 0640), 0);
    // The archive's name has to be set as well as its stream, because the file is rebuilt and
    // opened again under that name.
    settings.archive_name = "ARCS\\STORE.QZV";
    slots.archive_stream = open_stream(run_names(), settings.archive_name, "r+b");
    remove_region(*slots.archive_stream, 2, 3);
    // The archive is reached through the slot again after the call, as the stream that was passed
    // in has been replaced by the reopened one.
    ASSERT_TRUE(slots.archive_stream);
    // Three bytes from offset 2 are dropped, which are 2, 3 and 4; the parts before and after them
    // are joined.
    EXPECT_EQ(contents(*slots.archive_stream), "0156789");
    EXPECT_EQ(names_in("Arcs"), (std::vector<std::string>{"Store.qzv"}));
    EXPECT_EQ(mode_of("Arcs/Store.qzv"), 0640u);
    // The reopened archive can be written.
    slots.archive_stream->seek(0, SeekFrom::end);
    write_byte('!', *slots.archive_stream);
    close_slot(slots.archive_stream);
    EXPECT_EQ(read("Arcs/Store.qzv"), "0156789!");
}

TEST_F(RegionMoves, RemoveRegionAtTheEnd) {
    file("a.qzv", "0123456789");
    settings.archive_name = "A.QZV";
    slots.archive_stream = open_stream(run_names(), settings.archive_name, "r+b");
    // The region ends exactly at the end of the archive, so there is no tail to copy: 8 + 2 = 10,
    // the full length.
    remove_region(*slots.archive_stream, 8, 2);
    EXPECT_EQ(contents(*slots.archive_stream), "01234567");
    // Taking out everything that is left is allowed too, and gives an empty archive that is still
    // open. This second call also shows that the stream reopened by the first can be used for
    // another removal.
    remove_region(*slots.archive_stream, 0, 8);
    EXPECT_EQ(contents(*slots.archive_stream), "");
}

}  // namespace
}  // namespace vel
