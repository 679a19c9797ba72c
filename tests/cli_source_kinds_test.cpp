// Sources that are not plain files of this user, read-only inputs, and what
// outputs keep of their sources (mode, times, owner), on the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "support/background_run.hpp"
#include "support/run_vel.hpp"

namespace vel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_vel;
using test::TempDir;
using test::write_file;
using Bytes = std::vector<unsigned char>;

// Runs the real program in temporary directories, then checks its report lines, its exit codes and
// the files it leaves behind. Sources are generated by text(), so expected contents can be rebuilt
// from a length and a seed, while is_packed, line_of and stat_of inspect the results. Cases that
// might block on a FIFO run as a child process with a time limit; the others use run_vel or
// run_as_nobody. The AsNobody tests prepare owners and modes as root and are skipped for other
// users.
constexpr uid_t kNobody = 65534;

// The same length and seed give the same bytes, and different seeds tell files apart. Drawing from
// only five words makes the data repetitive, so it shrinks when packed.
Bytes text(std::size_t n, unsigned seed = 1) {
    static const char* const words[] = {"tile ", "scroll ", "bitplane ", "music ", "level\n"};
    Bytes out;
    std::uint32_t x = seed * 2654435761u + 7;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        // The upper bits choose the word because the low bits of this kind of generator repeat
        // after very short cycles.
        const char* w = words[(x >> 16) % 5];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The loop appends whole words and can overshoot by up to 8 bytes ("bitplane " has 9), so the
    // tail is cut to exactly n.
    out.resize(n);
    return out;
}

// Looks at the signature only, after the size check that keeps short files from being read past
// their end. Output of text() is lower case and cannot match by chance. A true result does not
// prove that the data unpacks.
bool is_packed(const Bytes& b) { return b.size() >= 3 && b[0] == 'Q' && b[1] == 'Z' && b[2] == 'V'; }

// The last line of the file of that name.
std::string line_of(const std::string& out, const std::string& name) {
    // A line may be rewritten after a \r, so the last match holds the final status. The name is
    // matched as a prefix. An absent name gives an empty string, in which a search for a status
    // then fails.
    std::size_t at = out.rfind("\r" + name);
    if (at == std::string::npos) return {};
    // Skips the \r and stops before the newline: with \r at 10 and \n at 50, it takes 39
    // characters from 11. Without a newline the length is huge and substr stops at the end of the
    // text.
    return out.substr(at + 1, out.find('\n', at) - at - 1);
}

// lstat describes a symbolic link itself, which the S_ISLNK check depends on. A failure is
// recorded without ending the test, and the caller gets a zeroed struct.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Every case: a tree, a command, the status text on the named file's line,
// and what must be true of the tree afterwards. The file after it in the
// command is packed all the same: the run goes on.
TEST(SourceKinds, SourcesThatAreNotWorkedOnGetAStatusAndTheRunGoesOn) {
    struct Case {
        const char* what;
        // A failed ASSERT inside make or check leaves only that lambda; the loop below carries on
        // with the case.
        std::function<void(const TempDir&)> make;
        std::vector<std::string> args;
        // Given as the report prints it, which is upper case even for readme.txt.
        const char* name;    // the refused file's line
        const char* status;  // its status text
        std::function<void(const TempDir&)> check;
    };
    const Bytes real = text(6000, 2);
    const Case cases[] = {
        {"symbolic link",
         [&](const TempDir& d) {
             write_file(d.file("REAL.TXT"), real);
             ASSERT_EQ(::symlink("REAL.TXT", d.file("LINK.TXT").c_str()), 0);
         },
         {"p", "LINK.TXT", "NEXT.TXT"}, "LINK.TXT", "SYMBOLIC LINK",
         [&](const TempDir& d) {
             // Still a link, so it was not replaced by a packed regular file, and the file it
             // points to was not packed through it.
             EXPECT_TRUE(S_ISLNK(stat_of(d.file("LINK.TXT")).st_mode));
             EXPECT_EQ(read_file(d.file("REAL.TXT")), real);
         }},
        {"hard links, in place",
         [&](const TempDir& d) {
             write_file(d.file("H1.TXT"), real);
             ASSERT_EQ(::link(d.file("H1.TXT").c_str(), d.file("H2.TXT").c_str()), 0);
         },
         {"p", "H1.TXT", "NEXT.TXT"}, "H1.TXT", "HARD LINKS",
         [&](const TempDir& d) {
             // Equal inode numbers show that the two names still share one file. Replacing H1.TXT
             // with a new file would split them and leave H2.TXT with the old data.
             EXPECT_EQ(stat_of(d.file("H1.TXT")).st_ino, stat_of(d.file("H2.TXT")).st_ino);
             EXPECT_EQ(read_file(d.file("H2.TXT")), real);
         }},
        {"FIFO",
         [&](const TempDir& d) { ASSERT_EQ(::mkfifo(d.file("PIPE").c_str(), 0644), 0); },
         {"p", "PIPE", "NEXT.TXT"}, "PIPE", "NOT A FILE",
         [&](const TempDir& d) { EXPECT_TRUE(S_ISFIFO(stat_of(d.file("PIPE")).st_mode)); }},
        {"FIFO verified",
         [&](const TempDir& d) { ASSERT_EQ(::mkfifo(d.file("PIPE").c_str(), 0644), 0); },
         {"v", "PIPE"}, "PIPE", "NOT A FILE", [](const TempDir&) {}},
        {"same name written twice into one target",
         [&](const TempDir& d) {
             // Both files map to OUT/readme.txt, since the target does not keep the a and b
             // subdirectories.
             fs::create_directories(d.file("a"));
             fs::create_directories(d.file("b"));
             write_file(d.file("a/readme.txt"), real);
             write_file(d.file("b/readme.txt"), text(6000, 3));
         },
         {"p", "-r", "-tOUT", "*.*"}, "README.TXT", "ALREADY WRITTEN",
         [&](const TempDir& d) {
             EXPECT_EQ(read_file(d.file("a/readme.txt")), real);
             EXPECT_EQ(read_file(d.file("b/readme.txt")), text(6000, 3));
             // The first one's output stands; the second is not written.
             ASSERT_TRUE(fs::exists(d.file("OUT/readme.txt")));
             // Unpacking the output shows whose data it holds: that of a/readme.txt, so the check
             // relies on a being visited before b.
             EXPECT_TRUE(run_vel({"u", "OUT/readme.txt"}, d.path()).exit_code == 0);
             EXPECT_EQ(read_file(d.file("OUT/readme.txt")), real);
         }},
    };
    // The log lives outside the tree under test, so the recursive "*.*" case cannot pick it up as
    // a source.
    TempDir logs;
    for (const Case& c : cases) {
        TempDir d;
        write_file(d.file("NEXT.TXT"), text(5000, 9));
        c.make(d);
        // Bounded in time: a FIFO that were opened would wait for a writer.
        test::Child child = test::start_vel(c.args, d.path(), logs.file("log"));
        int status = test::wait_child(child, std::chrono::seconds(20));
        std::string out = test::log_of(child);
        // -1 means the child was still running at the time limit. It must be ruled out before
        // WIFEXITED reads the value as a wait status.
        ASSERT_NE(status, -1) << c.what << ": did not end\n" << out;
        EXPECT_TRUE(WIFEXITED(status)) << c.what;
        std::string line = line_of(out, c.name);
        EXPECT_NE(line.find(std::string("[") + c.status + "]"), std::string::npos) << c.what << "\n" << out;
        // The other cases leave NEXT.TXT unpacked: the FIFO verify does not name it, and the -tOUT
        // case writes its packed copy elsewhere.
        if (c.args.back() == "NEXT.TXT") {
            EXPECT_TRUE(is_packed(read_file(d.file("NEXT.TXT")))) << c.what << out;
        }
        EXPECT_EQ(out.find("QZVTEMP"), std::string::npos) << c.what << out;
        c.check(d);
    }
}

TEST(SourceKinds, LinksAndHardLinksAreReadWhereNothingIsReplaced) {
    TempDir d;
    write_file(d.file("REAL.TXT"), text(6000, 4));
    // Packing has to come before the links are made, because a file with a second hard link is
    // refused for packing in place.
    ASSERT_EQ(run_vel({"p", "REAL.TXT"}, d.path()).exit_code, 0);
    ASSERT_EQ(::symlink("REAL.TXT", d.file("LINK.TXT").c_str()), 0);
    ASSERT_EQ(::link(d.file("REAL.TXT").c_str(), d.file("HARD.TXT").c_str()), 0);
    auto r = run_vel({"v", "LINK.TXT", "HARD.TXT"}, d.path());
    EXPECT_NE(line_of(r.out, "LINK.TXT").find("[OK]"), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "HARD.TXT").find("[OK]"), std::string::npos) << r.out;
    // Into a target directory the hard-linked source is not replaced.
    r = run_vel({"u", "-tOUT", "HARD.TXT"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(d.file("OUT/HARD.TXT")), text(6000, 4));
    EXPECT_TRUE(is_packed(read_file(d.file("HARD.TXT"))));
}

// The cases that need another user run only as root, as the unprivileged
// user nobody.
class AsNobody : public ::testing::Test {
protected:
    void SetUp() override {
        // Changing owners and switching user both need root. A skip in SetUp also keeps the test
        // body from running.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
        // Lets the other user enter and list the directory, whatever mode it was created with.
        ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    }
    TempDir d;
};

TEST_F(AsNobody, UnreadableSourceGetsAStatusAndTheRunGoesOn) {
    // The directory goes to nobody so that the program can create OUT in it; the files written
    // below still belong to root.
    ASSERT_EQ(::chown(d.path().c_str(), kNobody, kNobody), 0);
    write_file(d.file("SECRET.TXT"), text(5000, 5));
    ASSERT_EQ(::chmod(d.file("SECRET.TXT").c_str(), 0600), 0);  // root's own
    write_file(d.file("OPEN.TXT"), text(5000, 6));
    auto r = test::run_as_nobody({"p", "-tOUT", "SECRET.TXT", "OPEN.TXT"}, d.path());
    EXPECT_NE(line_of(r.out, "SECRET.TXT").find("[CAN'T READ]"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(is_packed(read_file(d.file("OUT/OPEN.TXT")))) << r.out;
    EXPECT_FALSE(fs::exists(d.file("OUT/SECRET.TXT")));
}

TEST_F(AsNobody, ReadOnlyInputsInAReadOnlyDirectory) {
    // root's tree, readable by all, writable by none but root.
    write_file(d.file("P.TXT"), text(8000, 7));
    ASSERT_EQ(run_vel({"p", "P.TXT"}, d.path()).exit_code, 0);
    const Bytes packed = read_file(d.file("P.TXT"));
    // Mode 0444 in a directory owned by root leaves nobody able to read the file but not to write
    // or replace it. Root would pass regardless of the mode, so the run must be unprivileged.
    ASSERT_EQ(::chmod(d.file("P.TXT").c_str(), 0444), 0);
    auto r = test::run_as_nobody({"v", "P.TXT"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(line_of(r.out, "P.TXT").find("[OK]"), std::string::npos) << r.out;
    // u -t reads the packed file without asking to write it.
    const std::string out_dir = d.file("OUT");
    // Created in advance and handed over, because nobody cannot make a directory here.
    fs::create_directories(out_dir);
    ASSERT_EQ(::chown(out_dir.c_str(), kNobody, kNobody), 0);
    r = test::run_as_nobody({"u", "-tOUT", "P.TXT"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(d.file("OUT/P.TXT")), text(8000, 7));
    EXPECT_EQ(read_file(d.file("P.TXT")), packed);
}

// p, u and -t outputs keep the source's mode and times.
TEST(OutputAttributes, ModeAndTimesOfTheSourceAreKept) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* output;
        mode_t mode;
    } cases[] = {
        {"pack in place", {"p", "F.TXT"}, "F.TXT", 0640},
        {"pack a read-only file", {"p", "F.TXT"}, "F.TXT", 0444},
        {"pack into a target", {"p", "-tOUT", "F.TXT"}, "OUT/F.TXT", 0604},
        {"unpack in place", {"u", "F.TXT"}, "F.TXT", 0600},
        {"unpack into a target", {"u", "-tOUT", "F.TXT"}, "OUT/F.TXT", 0755},
    };
    for (const auto& c : cases) {
        TempDir d;
        write_file(d.file("F.TXT"), text(7000, 8));
        if (c.args[0] == "u") {
            // The unpack cases need a packed source. This comes before the mode and times are set,
            // as packing replaces the file.
            ASSERT_EQ(run_vel({"p", "F.TXT"}, d.path()).exit_code, 0);
        }
        ASSERT_EQ(::chmod(d.file("F.TXT").c_str(), c.mode), 0);
        // The first entry is the access time, the second the modification time. The odd
        // nanoseconds reveal a copy that keeps whole seconds only.
        struct timespec times[2] = {{1000000000, 250}, {1200000000, 123456789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, d.file("F.TXT").c_str(), times, 0), 0);
        auto r = run_vel(c.args, d.path());
        ASSERT_EQ(r.exit_code, 0) << c.what << r.out;
        struct stat st = stat_of(d.file(c.output));
        // The mask drops the file type bits and keeps the permissions with setuid, setgid and
        // sticky.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
        EXPECT_EQ(st.st_mtim.tv_sec, 1200000000) << c.what;
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << c.what;
    }
}

TEST_F(AsNobody, RootGivesTheOutputTheSourcesOwner) {
    write_file(d.file("PROG.BIN"), text(9000, 10));
    ASSERT_EQ(::chown(d.file("PROG.BIN").c_str(), kNobody, kNobody), 0);
    // Set after chown, which can clear the setuid bit.
    ASSERT_EQ(::chmod(d.file("PROG.BIN").c_str(), 04755), 0);
    // Both commands work in place on the same file, so the unpack run takes the packed output of
    // the first as its source. Owner and setuid bit must survive both replacements.
    for (const auto& args : {std::vector<std::string>{"p", "PROG.BIN"}, std::vector<std::string>{"u", "PROG.BIN"}}) {
        auto r = run_vel(args, d.path());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        struct stat st = stat_of(d.file("PROG.BIN"));
        EXPECT_EQ(st.st_uid, kNobody) << args[0];
        EXPECT_EQ(st.st_gid, kNobody) << args[0];
        EXPECT_EQ(st.st_mode & 07777, 04755u) << args[0];
    }
    EXPECT_EQ(read_file(d.file("PROG.BIN")), text(9000, 10));
}

TEST_F(AsNobody, SetuidAndSetgidGoWhenTheOwnerCannotBeKept) {
    // root's setuid and setgid file, packed by nobody in its own directory.
    ASSERT_EQ(::chown(d.path().c_str(), kNobody, kNobody), 0);
    // Written by root after the directory changed hands, so the source belongs to root while
    // nobody can still create OUT beside it.
    write_file(d.file("ROOTS.BIN"), text(9000, 11));
    ASSERT_EQ(::chmod(d.file("ROOTS.BIN").c_str(), 06755), 0);
    auto r = test::run_as_nobody({"p", "-tOUT", "ROOTS.BIN"}, d.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    struct stat st = stat_of(d.file("OUT/ROOTS.BIN"));
    EXPECT_EQ(st.st_uid, kNobody);
    // An unprivileged user cannot give a file to root, so the output belongs to nobody. Keeping
    // 06755 would make it run with the rights of a different owner than the source had; only 0755
    // remains.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(is_packed(read_file(d.file("OUT/ROOTS.BIN"))));
}

}  // namespace
}  // namespace vel
