// The real binary under the host's hazards: runs side by side in one
// directory, stale and planted temporaries, full disks, signals, and the
// owner, mode and times that outputs keep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io/output_batch.hpp"
#include "io/private_temp.hpp"
#include "support/background_run.hpp"
#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"
#include "support/strace_run.hpp"

namespace vel {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_vel;
using test::Child;
using test::log_of;
using test::start_vel;
using test::TempDir;
using test::wait_child;
using test::write_file;

constexpr uid_t kNobody = 65534;



// Every name below dir that the program gives its temporaries.
std::vector<std::string> temps_below(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (is_private_temp_name(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

TEST(HostSafety, TwoRunsInOneDirectoryNeverShareATemporary) {
    TempDir d, logs;
    const Bytes a = test::text_bytes(300000, 1), b = test::text_bytes(300000, 2);
    for (int round = 0; round < 8; ++round) {
        write_file(d.file("A.TXT"), a);
        write_file(d.file("B.TXT"), b);
        ASSERT_EQ(run_vel({"p", "A.TXT", "B.TXT"}, d.path()).exit_code, 0);
        Child ca = start_vel({"u", "A.TXT"}, d.path(), logs.file("a.log"));
        Child cb = start_vel({"u", "B.TXT"}, d.path(), logs.file("b.log"));
        int sa = wait_child(ca), sb = wait_child(cb);
        ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << log_of(ca);
        ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << log_of(cb);
        ASSERT_EQ(read_file(d.file("A.TXT")), a) << "round " << round;
        ASSERT_EQ(read_file(d.file("B.TXT")), b) << "round " << round;
        ASSERT_TRUE(temps_below(d.path()).empty());
    }
}

TEST(HostSafety, StaleTemporariesOfAKilledRunAreNeverSources) {
    TempDir d;
    fs::create_directories(d.file("SUB1"));
    const Bytes stale = test::text_bytes(5000, 3);
    for (const char* t : {"QZVTEMP2.$$$", "SUB1/QZVTEMP2.$$$", "SUB1/QZVTEMP2.$$$.k3j9x1", "QZVTEMP1.$$$.aaaaaa"})
        write_file(d.file(t), stale);
    write_file(d.file("SUB1/DATA.TXT"), test::text_bytes(5000, 4));
    auto r = run_vel({"p", "-r", "*.*"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("QZVTEMP"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DATA.TXT"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d.file("SUB1/DATA.TXT"))[0], 'Q');
    // The stale ones are left as they are (they are not this run's).
    for (const char* t : {"QZVTEMP2.$$$", "SUB1/QZVTEMP2.$$$", "SUB1/QZVTEMP2.$$$.k3j9x1", "QZVTEMP1.$$$.aaaaaa"})
        EXPECT_EQ(read_file(d.file(t)), stale) << t;
}

// Runs the planting as an unprivileged user when the test runs as root (the
// attack is another user's), else as this user.
bool plant_as_other_user(const std::function<bool()>& plant) {
    if (::geteuid() != 0) return plant();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        ::_exit(plant() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HostSafety, PlantedLinksAtTemporaryNamesAreNeverFollowed) {
    TempDir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    const std::string shared = d.file("S");
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const Bytes victim = test::text_bytes(4000, 5), source = test::text_bytes(20000, 6);
    write_file(d.file("VICTIM"), victim);
    write_file(shared + "/F.TXT", source);
    const std::string victim_path = d.file("VICTIM");
    bool planted = plant_as_other_user([&] {
        for (const char* n : {"QZVTEMP2.$$$", "QZVTEMP1.$$$", "QZVTEMP3.$$$", ".QZVTEMPA.$$$"})
            if (::symlink(victim_path.c_str(), (shared + "/" + n).c_str()) != 0) return false;
        return true;
    });
    if (!planted) GTEST_SKIP() << "could not plant links as another user";
    for (const auto& args : {std::vector<std::string>{"p", "S/F.TXT"}, std::vector<std::string>{"p", "-w", "S", "S/F.TXT"},
                             std::vector<std::string>{"u", "S/F.TXT"}}) {
        auto r = run_vel(args, d.path());
        EXPECT_EQ(r.exit_code, 0) << args[0] << r.out << r.err;
        EXPECT_EQ(read_file(victim_path), victim) << args[0];
        struct stat st {};
        ASSERT_EQ(::lstat((shared + "/F.TXT").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << args[0];
    }
    EXPECT_EQ(read_file(shared + "/F.TXT"), source);  // packed and unpacked again
}

// A file-size limit set in the child: the limit makes writes fail, which
// must end as "Can't Write" with every temporary removed.
TEST(HostSafety, FileSizeLimitIsAnOrdinaryWriteFailure) {
    TempDir d, logs;
    const Bytes big = test::text_bytes(3000000, 7);
    const Bytes packed_big = [&] {
        write_file(d.file("BIG.TXT"), big);
        EXPECT_EQ(run_vel({"p", "BIG.TXT"}, d.path()).exit_code, 0);
        return read_file(d.file("BIG.TXT"));
    }();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const Bytes* before;
        rlim_t limit;
    };
    const Case cases[] = {
        {"pack in place", {"p", "RAW.TXT"}, &big, 100000},
        {"pack into a target", {"p", "-tOUT", "RAW.TXT"}, &big, 100000},
        {"unpack in place", {"u", "BIG.TXT"}, &packed_big, 1000000},
        {"unpack into a target", {"u", "-tOUT", "BIG.TXT"}, &packed_big, 1000000},
    };
    write_file(d.file("RAW.TXT"), big);
    fs::create_directories(d.file("OUT"));
    for (const Case& c : cases) {
        Child child = start_vel(c.args, d.path(), logs.file("log"), [&] {
            struct rlimit lim {c.limit, c.limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        });
        int status = wait_child(child);
        std::string log = log_of(child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": ended by signal " << WTERMSIG(status) << "\n" << log;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.what << log;
        EXPECT_NE(log.find("Can't Write"), std::string::npos) << c.what << log;
        EXPECT_TRUE(temps_below(d.path()).empty()) << c.what;
        EXPECT_EQ(read_file(d.file(c.args.back())), *c.before) << c.what;
        EXPECT_TRUE(fs::is_empty(d.file("OUT"))) << c.what;
    }
}

TEST(HostSafety, SignalsRemoveTheRunsTemporariesAndEndTheRunBySignal) {
    TempDir d, logs;
    const Bytes big = test::random_bytes(24 << 20, 1);
    write_file(d.file("BIG.BIN"), big);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Child child = start_vel({"p", "-s", "BIG.BIN"}, d.path(), logs.file("log"), [] { ::setpgid(0, 0); });
        // Waits until the run's output temporary is being written.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < end) {
            for (const std::string& t : temps_below(d.path()))
                if (t.find("QZVTEMP2") != std::string::npos && fs::file_size(t) > 0) writing = true;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(writing) << "no temporary seen for signal " << sig << "\n" << log_of(child);
        ::kill(-child.pid, sig);
        int status = wait_child(child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << "\n" << log_of(child);
        EXPECT_EQ(WTERMSIG(status), sig);  // the shell shows 128 + sig
        EXPECT_TRUE(temps_below(d.path()).empty()) << "signal " << sig;
        EXPECT_EQ(read_file(d.file("BIG.BIN")), big) << "signal " << sig;
    }
}

// The same while an archive is rebuilt: the old archive stays as it was,
// and neither the rebuild's temporary nor the packer's remains.
TEST(HostSafety, SignalsDuringAnArchiveRebuildLeaveTheOldArchive) {
    TempDir d, logs;
    write_file(d.file("SMALL.TXT"), test::text_bytes(20000, 3));
    ASSERT_EQ(run_vel({"c", "ARC", "SMALL.TXT"}, d.path()).exit_code, 0);
    const Bytes before = read_file(d.file("ARC.QZV"));
    write_file(d.file("BIG.BIN"), test::text_bytes(24 << 20, 4));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Child child = start_vel({"a", "ARC", "BIG.BIN"}, d.path(), logs.file("log"), [] { ::setpgid(0, 0); });
        // Waits until one of the run's temporaries is being written.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < end) {
            for (const std::string& t : temps_below(d.path())) {
                std::error_code ec;
                if (fs::file_size(t, ec) > 0 && !ec) writing = true;
            }
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(writing) << "no temporary seen for signal " << sig << "\n" << log_of(child);
        ::kill(-child.pid, sig);
        int status = wait_child(child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << "\n" << log_of(child);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(temps_below(d.path()).empty()) << "signal " << sig;
        EXPECT_EQ(read_file(d.file("ARC.QZV")), before) << "signal " << sig;
    }
}

// How often a run waits for the disk: never for an output under a new name;
// for outputs that replace files, one syncfs for the file system they are on
// when there are more than two of them, and one data sync of each when there
// are one or two. Counted with strace.
TEST(HostSafety, OutputsWaitForTheDiskOnlyWhenReplacing) {
    if (!test::have_strace()) GTEST_SKIP() << "strace is missing";
    TempDir d;
    const std::vector<std::string> names = {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT"};
    for (std::size_t i = 0; i < names.size(); ++i) write_file(d.file(names[i]), test::text_bytes(20000, 20 + i));
    // The waits for single files (fsync, fdatasync), the waits for the whole
    // file system (syncfs) and the starts of writing that go before them
    // (sync_file_range), counted apart.
    struct Syncs {
        long file_waits = 0;
        long system_waits = 0;
        long starts = 0;
    };
    auto syncs = [&](const std::string& args) {
        test::TracedRun run = test::run_vel_traced(d.path(), args, "fsync,fdatasync,syncfs,sync_file_range");
        EXPECT_EQ(run.exit_code, 0) << args;
        Syncs s;
        s.file_waits = test::calls_named(run, "fsync") + test::calls_named(run, "fdatasync");
        s.system_waits = test::calls_named(run, "syncfs");
        s.starts = test::calls_named(run, "sync_file_range");
        return s;
    };
    struct Case {
        const char* args;
        long file_waits;
        long system_waits;
        long replacing;  // outputs that replace a file: at most one start each
        const char* why;
    };
    const Case cases[] = {
        {"p -tOUT A.TXT B.TXT C.TXT D.TXT E.TXT", 0, 0, 0, "new names only"},
        {"p -tOUT A.TXT B.TXT C.TXT D.TXT E.TXT", 0, 1, 5, "each replaces the last run's"},
        {"p A.TXT B.TXT C.TXT D.TXT E.TXT", 0, 1, 5, "in place"},
        {"u A.TXT B.TXT C.TXT D.TXT E.TXT", 0, 1, 5, "unpacked in place"},
        {"p A.TXT B.TXT", 2, 0, 2, "two in place wait each"},
        {"u A.TXT B.TXT", 2, 0, 2, "two unpacked in place wait each"},
    };
    for (const Case& c : cases) {
        Syncs s = syncs(c.args);
        EXPECT_EQ(s.file_waits, c.file_waits) << c.why;
        EXPECT_EQ(s.system_waits, c.system_waits) << c.why;
        EXPECT_LE(s.starts, c.replacing) << c.why;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_file(d.file(names[i])), test::text_bytes(20000, 20 + i)) << names[i];
}

// What each more file costs a run in calls that only look: at most three
// stat-like calls per file packed or unpacked in place, and no access
// check, no change of the signal mask and no asking for the process id; and
// at most three opens: a worker's read of the source, the source at its turn
// and its output's temporary, which gets the source's attributes through
// the descriptor it was written by.
// Counted with strace, as the difference between a run over few files and
// one over many, so that what a run does once is not counted.
TEST(HostSafety, EachFileCostsAtMostThreeLooks) {
    if (!test::have_strace()) GTEST_SKIP() << "strace is missing";
    struct Calls {
        long looks = 0;
        long access_checks = 0;
        long masks = 0;
        long pids = 0;
        long opens = 0;
    };
    auto calls = [&](const std::string& dir, const std::string& args) {
        test::TracedRun run =
            test::run_vel_traced(dir, args, "%stat,access,faccessat,faccessat2,rt_sigprocmask,getpid,open,openat");
        EXPECT_EQ(run.exit_code, 0) << args;
        Calls c;
        c.looks = test::calls_named(run, "stat");
        c.access_checks = test::calls_named(run, "access");
        c.masks = test::calls_named(run, "rt_sigprocmask");
        c.pids = test::calls_named(run, "getpid");
        c.opens = test::calls_named(run, "open");
        return c;
    };
    const long few = 4, many = 24;
    TempDir small, large;
    for (long i = 0; i < many; ++i) {
        std::string name = "D" + std::to_string(i % 2) + "/F" + std::to_string(i) + ".TXT";
        std::filesystem::create_directories(large.file("D" + std::to_string(i % 2)));
        write_file(large.file(name), test::text_bytes(3000, 300 + static_cast<std::uint32_t>(i)));
        if (i < few) {
            std::filesystem::create_directories(small.file("D" + std::to_string(i % 2)));
            write_file(small.file(name), test::text_bytes(3000, 300 + static_cast<std::uint32_t>(i)));
        }
    }
    for (const char* args : {"p -r *.*", "u -r *.*"}) {
        Calls a = calls(small.path(), args);
        Calls b = calls(large.path(), args);
        EXPECT_LE(b.looks - a.looks, 3 * (many - few)) << args << ": " << a.looks << " then " << b.looks;
        EXPECT_EQ(b.access_checks, a.access_checks) << args;
        EXPECT_EQ(b.masks, a.masks) << args;
        EXPECT_EQ(b.pids, a.pids) << args;
        EXPECT_LE(b.opens - a.opens, 3 * (many - few)) << args << ": " << a.opens << " then " << b.opens;
    }
    Bytes packed = read_file(large.file("D1/F1.TXT"));
    EXPECT_EQ(packed, test::text_bytes(3000, 301)) << "unpacked again";
}

// What each more member costs an extraction into a new tree, with paths or
// without them into a target that is a link to a directory: two looks (the
// kept directory, then the member's name in it), no more than one open and
// one rename, and no wait for the disk. Counted as the difference between an
// archive of few members and one of many.
TEST(HostSafety, EachExtractedMemberCostsTwoLooks) {
    if (!test::have_strace()) GTEST_SKIP() << "strace is missing";
    const long few = 4, many = 24;
    TempDir small, large;
    for (long i = 0; i < many; ++i) {
        std::string dir = "D" + std::to_string(i % 2);
        std::string name = dir + "/F" + std::to_string(i) + ".TXT";
        for (TempDir* t : {&small, &large}) {
            if (t == &small && i >= few) continue;
            std::filesystem::create_directories(t->file(dir));
            write_file(t->file(name), test::text_bytes(3000, 400 + static_cast<std::uint32_t>(i)));
        }
    }
    for (TempDir* t : {&small, &large}) {
        ASSERT_EQ(run_vel({"c", "ARC", "-r", "*.*"}, t->path()).exit_code, 0);
        std::filesystem::create_directory(t->file("REAL"));
        std::filesystem::create_directory_symlink("REAL", t->file("LINK"));
    }
    struct Calls {
        long looks, opens, renames, waits;
    };
    struct Case {
        const char* args;
        const char* out;  // where the members land, and with which directories
        bool paths;
    } cases[] = {{"x ARC -tOUT/", "OUT/", true}, {"e ARC -tLINK/", "REAL/", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        auto calls = [&](TempDir& t) {
            test::TracedRun run = test::run_vel_traced(
                t.path(), c.args, "%stat,open,openat,rename,renameat,renameat2,fsync,fdatasync,syncfs");
            EXPECT_EQ(run.exit_code, 0);
            return Calls{test::calls_named(run, "stat"), test::calls_named(run, "open"),
                         test::calls_named(run, "rename"), test::calls_named(run, "sync")};
        };
        Calls a = calls(small), b = calls(large);
        EXPECT_LE(b.looks - a.looks, 2 * (many - few)) << a.looks << " then " << b.looks;
        EXPECT_LE(b.opens - a.opens, many - few) << a.opens << " then " << b.opens;
        EXPECT_EQ(b.renames - a.renames, many - few);
        EXPECT_EQ(b.waits, 0);
        for (long i = 0; i < many; ++i) {
            std::string dir = c.paths ? "D" + std::to_string(i % 2) + "/" : "";
            std::string name = c.out + dir + "F" + std::to_string(i) + ".TXT";
            EXPECT_EQ(read_file(large.file(name)), test::text_bytes(3000, 400 + static_cast<std::uint32_t>(i)))
                << name;
        }
    }
}

}  // namespace
}  // namespace vel

namespace vel {
namespace {

// More files than one batch of outputs holds, in place and with the same
// name given twice: every output takes its name (the batch is committed when
// full, before the run meets one of its outputs again, and at the end), the
// second naming is passed over as the run's own output, and no temporary is
// left.
TEST(HostSafety, BatchedOutputsAllTakeTheirNames) {
    TempDir d;
    const int count = static_cast<int>(OutputBatch::kMaxFiles) * 2 + 3;
    std::vector<std::string> args = {"p"};
    for (int i = 0; i < count; ++i) {
        std::string name = "F" + std::to_string(i) + ".TXT";
        write_file(d.file(name), test::text_bytes(3000, 100 + i));
        args.push_back(name);
    }
    args.push_back("./F0.TXT");
    auto r = run_vel(args, d.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    for (int i = 0; i < count; ++i) {
        Bytes b = read_file(d.file("F" + std::to_string(i) + ".TXT"));
        ASSERT_GE(b.size(), 3u);
        ASSERT_EQ(std::string(b.begin(), b.begin() + 3), "QZV") << i;
    }
    EXPECT_TRUE(temps_below(d.path()).empty());
    args[0] = "u";
    args.pop_back();
    ASSERT_EQ(run_vel(args, d.path()).exit_code, 0);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(read_file(d.file("F" + std::to_string(i) + ".TXT")), test::text_bytes(3000, 100 + i)) << i;
    EXPECT_TRUE(temps_below(d.path()).empty());
}

}  // namespace
}  // namespace vel
