// Two commands on one archive take turns: the lock waits for the other run,
// follows the archive to the new file the other run renamed into place, and
// gives up after its wait with a fatal error; two real runs started together
// on one archive, round after round, never lose each other's member, and two
// runs on two archives in one directory never mix their members.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "archive/archive_lock.hpp"
#include "io/fatal.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using namespace vel;
using namespace vel::test;
using namespace std::chrono_literals;

namespace {

// Another run's lock: an exclusive flock on its own open of the file.
class HeldLock {
public:
    explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST(ArchiveLock, GivesUpAfterItsWaitWithAFatalError) {
    TempDir dir;
    std::string arc = dir.file("ARC.QZV");
    write_file(arc, std::string("archive"));
    HeldLock other(arc);
    ArchiveLock lock;
    auto t0 = std::chrono::steady_clock::now();
    try {
        lock.take(arc, "ARC.QZV", 200ms);
        ADD_FAILURE() << "took a lock that another run holds";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.code, ERR_CANT_OPEN);
        EXPECT_EQ(e.name, "ARC.QZV");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST(ArchiveLock, WaitsForTheOtherRunAndFollowsTheArchiveItPutInPlace) {
    TempDir dir;
    std::string arc = dir.file("ARC.QZV");
    write_file(arc, std::string("old"));
    auto other = std::make_unique<HeldLock>(arc);
    std::thread finisher([&] {
        std::this_thread::sleep_for(150ms);
        // The other run renames its new archive over the old one, then ends.
        write_file(dir.file("NEW"), std::string("new"));
        fs::rename(dir.file("NEW"), arc);
        other->release();
    });
    ArchiveLock lock;
    lock.take(arc, "ARC.QZV", 10s);
    finisher.join();
    // The lock is on the new file: a third run cannot take it now.
    int third = ::open(arc.c_str(), O_RDONLY);
    ASSERT_GE(third, 0);
    EXPECT_NE(::flock(third, LOCK_EX | LOCK_NB), 0);
    ::close(third);
}

TEST(ArchiveLock, NoFileMeansNothingToLock) {
    TempDir dir;
    ArchiveLock lock;
    lock.take(dir.file("NONE.QZV"), "NONE.QZV", 0ms);
    EXPECT_FALSE(fs::exists(dir.file("NONE.QZV")));
}

// The member names the archive lists, from the file lines of l.
bool lists(const std::string& listing, const std::string& name) {
    char line[64];
    std::snprintf(line, sizeof line, "\r%-20.20s [", name.c_str());
    return listing.find(line) != std::string::npos;
}

TEST(ArchiveLock, TwoRunsOnOneArchiveNeverLoseEachOthersChange) {
    TempDir dir;
    std::string filler;
    for (int i = 0; filler.size() < 300000; ++i) filler += "sprite " + std::to_string(i * 7919 % 10007) + "\n";
    write_file(dir.file("BASE.TXT"), filler);
    ASSERT_EQ(run_vel({"c", "ARC", "BASE.TXT"}, dir.path()).exit_code, 0);
    const int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        std::string a = "A" + std::to_string(round) + ".TXT", b = "B" + std::to_string(round) + ".TXT";
        write_file(dir.file(a), filler + a);
        write_file(dir.file(b), filler + b);
        RunResult ra, rb;
        std::thread ta([&] { ra = run_vel({"a", "ARC", a}, dir.path()); });
        std::thread tb([&] { rb = run_vel({"a", "ARC", b}, dir.path()); });
        ta.join();
        tb.join();
        EXPECT_EQ(ra.exit_code, 0) << ra.out << ra.err;
        EXPECT_EQ(rb.exit_code, 0) << rb.out << rb.err;
    }
    RunResult l = run_vel({"l", "ARC"}, dir.path());
    EXPECT_EQ(l.exit_code, 0) << l.out;
    EXPECT_EQ(l.out.find("ERROR"), std::string::npos) << l.out;
    EXPECT_TRUE(lists(l.out, "BASE.TXT")) << l.out;
    for (int round = 0; round < rounds; ++round)
        for (const char* side : {"A", "B"}) {
            std::string name = side + std::to_string(round) + ".TXT";
            EXPECT_TRUE(lists(l.out, name)) << name << " was lost\n" << l.out;
        }
}

TEST(ArchiveLock, TwoRunsOnTwoArchivesInOneDirectoryKeepTheirOwnMembers) {
    // Each run's temporaries are its own: neither archive gets the other's
    // member.
    TempDir dir;
    std::string filler;
    for (int i = 0; filler.size() < 200000; ++i) filler += "raster " + std::to_string(i * 104729 % 9973) + "\n";
    write_file(dir.file("A.TXT"), filler + "A");
    write_file(dir.file("B.TXT"), filler + "B");
    for (int round = 0; round < 6; ++round) {
        RunResult rx, ry;
        std::thread tx([&] { rx = run_vel({"c", "X", "A.TXT"}, dir.path()); });
        std::thread ty([&] { ry = run_vel({"c", "Y", "B.TXT"}, dir.path()); });
        tx.join();
        ty.join();
        ASSERT_EQ(rx.exit_code, 0) << rx.out << rx.err;
        ASSERT_EQ(ry.exit_code, 0) << ry.out << ry.err;
        RunResult lx = run_vel({"l", "X"}, dir.path());
        RunResult ly = run_vel({"l", "Y"}, dir.path());
        EXPECT_TRUE(lists(lx.out, "A.TXT") && !lists(lx.out, "B.TXT")) << "round " << round << lx.out;
        EXPECT_TRUE(lists(ly.out, "B.TXT") && !lists(ly.out, "A.TXT")) << "round " << round << ly.out;
        EXPECT_EQ(lx.out.find("ERROR"), std::string::npos) << lx.out;
        EXPECT_EQ(ly.out.find("ERROR"), std::string::npos) << ly.out;
    }
}

}  // namespace
