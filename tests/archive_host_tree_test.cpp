// Archives of a Linux tree: '/' and '\' are one separator, member names keep
// the spelling they have on disk while matching ignores case, "*.*" selects
// names with several dots or none, and create refuses to replace a file that
// is neither an archive nor a program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "archive_fixtures.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using namespace vel::test;
using Bytes = std::vector<unsigned char>;

namespace {

// Each test builds a small tree with put in its own temporary directory, runs vel there, and
// judges the run by its exit code, its output, the files it extracts and the archive bytes. The
// helpers take names relative to that directory, which is also where vel runs, so a test and its
// commands mean the same file. The members helper reads the directory block itself instead of
// asking the l command, so a fault in listing cannot hide one in writing. Several tests run
// commands in sequence, with later steps using the archive or tree left by earlier ones.
class ArchiveHostTree : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string& name) const { return dir.file(name); }
    RunResult vel(const std::vector<std::string>& args) { return run_vel(args, dir.path()); }
    void put(const std::string& name, const std::string& s) {
        fs::create_directories(fs::path(path(name)).parent_path());
        write_file(path(name), s);
    }
    std::string get(const std::string& name) {
        Bytes b = read_file(path(name));
        return std::string(b.begin(), b.end());
    }
    // The directory block of the archive as text: node paths and entry names
    // in order, each followed by '|'.
    std::string members(const std::string& archive) {
        Bytes b = read_file(path(archive));
        // The last four bytes of the file give, high byte first, where the archive starts; this is
        // 0 unless something such as a program stands before it. The offsets below count from that
        // start.
        std::size_t start = static_cast<std::size_t>(b[b.size() - 4]) << 24 | b[b.size() - 3] << 16 |
                            b[b.size() - 2] << 8 | b[b.size() - 1];
        std::size_t size = static_cast<std::size_t>(b[start + 4] << 8 | b[start + 5]);
        std::string out;
        // The nodes begin after 8 header bytes. An empty archive has size 12: its one node at 8
        // has next offset 12, an empty path at 10 and the closing zero at 11, so the result is
        // "[]".
        for (std::size_t node = 8; node < size;) {
            std::size_t next = static_cast<std::size_t>(b[start + node] << 8 | b[start + node + 1]);
            std::size_t at = node + 2;
            std::string p(reinterpret_cast<const char*>(&b[start + at]));
            out += "[" + p + "]";
            at += p.size() + 1;
            while (b[start + at] != 0) {
                std::string n(reinterpret_cast<const char*>(&b[start + at]));
                out += n + "|";
                // Skips the name, its closing zero and the four bytes of block offset that follow.
                at += n.size() + 5;
            }
            node = next;
        }
        return out;
    }
};

TEST_F(ArchiveHostTree, SeparatorsAndCaseNeverMakeTwoMembers) {
    put("src/a.txt", "first");
    ASSERT_EQ(vel({"c", "ARC", "src/a.txt"}).exit_code, 0);
    EXPECT_EQ(members("ARC.QZV"), "[][src\\]a.txt|");
    // New contents under the old name, so that the extractions below can tell a replaced member
    // from one left as it was.
    put("src/a.txt", "second");
    // The same file named with the other separator, and in another case,
    // replaces the member each time.
    for (const char* spelling : {"src\\a.txt", "SRC/A.TXT"}) {
        SCOPED_TRACE(spelling);
        RunResult r = vel({"a", "ARC", spelling});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(members("ARC.QZV"), "[][src\\]a.txt|");
    }
    // Selections match either spelling.
    struct Case {
        const char* pattern;
        // Each pattern extracts to its own directory; otherwise a file left by an earlier case
        // would hide a pattern that matches nothing.
        const char* target;
    } cases[] = {{"src\\a.txt", "OUT1"}, {"src/a.txt", "OUT2"}, {"SRC\\*.TXT", "OUT3"}, {"Src/A.*", "OUT4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        RunResult r = vel({"e", "ARC", std::string("-t") + c.target, c.pattern});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(get(std::string(c.target) + "/a.txt"), "second") << r.out;
    }
}

TEST_F(ArchiveHostTree, MembersKeepTheirSpellingOnDisk) {
    put("Proj/src/Main.asm", "start: rts\n");
    put("Proj/Makefile", "all:\n");
    RunResult r = vel({"c", "ARC", "-r", "Proj/*.*"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Makefile has no dot and is still taken by "*.*". The root node stays in the directory
    // although it has no entries.
    EXPECT_EQ(members("ARC.QZV"), "[][Proj\\]Makefile|[Proj\\src\\]Main.asm|");
    r = vel({"x", "ARC", "-tOUT"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(get("OUT/Proj/src/Main.asm"), "start: rts\n");
    EXPECT_EQ(get("OUT/Proj/Makefile"), "all:\n");
    // Deleting ignores case too.
    r = vel({"d", "ARC", "PROJ\\SRC\\MAIN.ASM"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(members("ARC.QZV"), "[][Proj\\]Makefile|");
}

TEST_F(ArchiveHostTree, AnOldUpperCaseArchiveStillWorks) {
    // As earlier versions wrote it: every name upper case.
    std::uint32_t data = static_cast<std::uint32_t>(dir_block({{"", {}}, {"SRC\\", {{"MAIN.ASM", 0}}}}).size());
    ABytes arc = cat(cat(dir_block({{"", {}}, {"SRC\\", {{"MAIN.ASM", data}}}}), stored_block(text("old"))), trailer(0));
    write_file(path("OLD.QZV"), Bytes(arc.begin(), arc.end()));
    // The pattern is in lower case with '/', but the extracted path takes its spelling from the
    // archive.
    RunResult r = vel({"x", "OLD", "-tOUT", "src/main.asm"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(get("OUT/SRC/MAIN.ASM"), "old");
    // Added again from a tree spelled in lower case: replaced, one member,
    // now spelled as the file is.
    put("src/main.asm", "new");
    r = vel({"a", "OLD", "src/main.asm"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Only the entry takes the new spelling; the node that was already there keeps SRC\.
    EXPECT_EQ(members("OLD.QZV"), "[][SRC\\]main.asm|");
}

TEST_F(ArchiveHostTree, EveryNameIsSelectedByTheDefaultPattern) {
    put("BACKUP.TAR.GZ", "tarball");
    put("README", "plain");
    put("notes.v1.txt", "text");
    ASSERT_EQ(vel({"c", "ARC", "*.*"}).exit_code, 0);
    // The order ignores case: by plain byte values README would come before notes.v1.txt.
    EXPECT_EQ(members("ARC.QZV"), "[]BACKUP.TAR.GZ|notes.v1.txt|README|");
    RunResult r = vel({"l", "ARC"});
    EXPECT_NE(r.out.find("   3 file(s)"), std::string::npos) << r.out;
    r = vel({"e", "ARC", "-tOUT"});
    EXPECT_EQ(get("OUT/BACKUP.TAR.GZ"), "tarball");
    EXPECT_EQ(get("OUT/README"), "plain");
    EXPECT_EQ(get("OUT/notes.v1.txt"), "text");
    // The pattern has one dot and the name two, so '*' has to cover "BACKUP.TAR".
    r = vel({"e", "ARC", "-tGZ", "*.GZ"});
    EXPECT_EQ(get("GZ/BACKUP.TAR.GZ"), "tarball");
    EXPECT_FALSE(fs::exists(path("GZ/README")));
}

TEST_F(ArchiveHostTree, CreateOverAFileThatIsNoArchiveIsRefused) {
    put("notes.txt", "my notes, not an archive\n");
    put("data.bin", "data");
    // The name has an extension, so it is used as given, with no .QZV added as there is for ARC.
    RunResult r = vel({"c", "notes.txt", "data.bin"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE((r.out + r.err).find("Not an QZV Archive"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(get("notes.txt"), "my notes, not an archive\n");
    // An archive is still replaced, and a program still gets one appended.
    ASSERT_EQ(vel({"c", "ARC", "notes.txt"}).exit_code, 0);
    r = vel({"c", "ARC", "data.bin"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Create starts afresh, so notes.txt from the first archive must be gone.
    EXPECT_EQ(members("ARC.QZV"), "[]data.bin|");
    put("GAME.EXE", "MZ program bytes");
    r = vel({"c", "GAME.EXE", "data.bin"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The text is 16 bytes long, so this is the whole program; the archive follows it.
    EXPECT_EQ(get("GAME.EXE").substr(0, 16), "MZ program bytes");
}

TEST_F(ArchiveHostTree, ARebuiltArchiveAndAReplacedFileKeepOwnerAndMode) {
    put("A.TXT", "a");
    ASSERT_EQ(vel({"c", "ARC", "A.TXT"}).exit_code, 0);
    ASSERT_EQ(vel({"x", "ARC", "-tOUT"}).exit_code, 0);
    ASSERT_EQ(::chmod(path("ARC.QZV").c_str(), 0640), 0);
    // A file created with mode 0666 never has execute bits, so 0751 can only survive if the
    // replacement takes over the old mode.
    ASSERT_EQ(::chmod(path("OUT/A.TXT").c_str(), 0751), 0);
    // Giving a file to another user needs root. Without it the test checks the modes alone.
    bool root = ::geteuid() == 0;
    // As root, the files belong to another user.
    if (root) {
        ASSERT_EQ(::chown(path("ARC.QZV").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(path("OUT/A.TXT").c_str(), 65534, 65534), 0);
    }
    put("B.TXT", "b");
    ASSERT_EQ(vel({"a", "ARC", "B.TXT"}).exit_code, 0);
    // This run both replaces OUT/A.TXT, whose owner and mode must stay, and creates OUT/B.TXT,
    // which has none to take over.
    ASSERT_EQ(vel({"x", "ARC", "-tOUT"}).exit_code, 0);
    for (const char* name : {"ARC.QZV", "OUT/A.TXT"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, std::string(name) == "ARC.QZV" ? 0640u : 0751u) << name;
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u) << name;
        }
    }
    // A new member gets the mode of a new file.
    struct stat st {};
    ASSERT_EQ(::stat(path("OUT/B.TXT").c_str(), &st), 0);
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // expected mode is 0666 & ~022 = 0644.
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    if (root) {
        EXPECT_EQ(st.st_uid, 0u);
    }
}

TEST_F(ArchiveHostTree, ListAndExtractReadAnArchiveTheyCannotWrite) {
    // Root is not held back by permission bits, so the commands must run as a user who is.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the commands as another user";
    put("A.TXT", std::string(3000, 'a'));
    ASSERT_EQ(vel({"c", "ARC", "A.TXT"}).exit_code, 0);
    ASSERT_EQ(::mkdir(path("OUT").c_str(), 0777), 0);
    // The mode given to mkdir is cut by the umask; chmod is not, and the other user must be able
    // to write here.
    ASSERT_EQ(::chmod(path("OUT").c_str(), 0777), 0);
    // The archive and its directory are readable and nothing more.
    ASSERT_EQ(::chmod(path("ARC.QZV").c_str(), 0444), 0);
    // Without write permission on the directory no file can be created beside the archive, so a
    // temporary or lock file there would make the command fail.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    RunResult r = run_as_nobody({"l", "ARC"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("   1 file(s)"), std::string::npos) << r.out;
    r = run_as_nobody({"x", "ARC", "-tOUT"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(get("OUT/A.TXT"), std::string(3000, 'a'));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
}

TEST_F(ArchiveHostTree, SourcesThatCannotBeMembersGetAStatusAndTheRestGoIn) {
    // Reading a pipe that nobody writes to can wait for ever, so a run that took it for an
    // ordinary source would hang here.
    ASSERT_EQ(::mkfifo(path("PIPE").c_str(), 0644), 0);
    put("A.TXT", "a");
    RunResult r = vel({"c", "ARC", "PIPE", "A.TXT"});
    // A skipped source may change the exit code, but not to 1, the code of a refused create above.
    EXPECT_NE(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("\rPIPE                 [       0] [       0] [ 0.00%] [NOT A FILE]\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(members("ARC.QZV"), "[]A.TXT|");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the commands as another user";
    // As another user: a read-only source is read, an unreadable one gets a
    // status; neither stops the run.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    put("RO.TXT", "read only");
    put("NO.TXT", "secret");
    ASSERT_EQ(::chmod(path("RO.TXT").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(path("NO.TXT").c_str(), 0), 0);
    // The unreadable file is named first, so RO.TXT gets in only if the run goes on after it.
    r = run_as_nobody({"c", "USER", "NO.TXT", "RO.TXT"}, dir.path());
    EXPECT_NE(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[CAN'T READ]"), std::string::npos) << r.out;
    EXPECT_EQ(members("USER.QZV"), "[]RO.TXT|");
    EXPECT_EQ(get("RO.TXT"), "read only");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

}  // namespace
