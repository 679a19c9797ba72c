// The private temporaries: exclusive, private, unique, never through a link,
// registered until committed or discarded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "io/private_temp.hpp"
#include "io/stream.hpp"
#include "support/host_tree.hpp"

namespace vel {
namespace {

namespace fs = std::filesystem;
class PrivateTemp : public test::HostTree {
protected:
    TempRegistry temps_;
};

TEST_F(PrivateTemp, NewFileIsPrivateUniqueAndNamedAfterItsPrefix) {
    dir("out");
    ::umask(0);  // even with no mask the temporary is the owner's alone
    TempFile a, b;
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "out", "QZVTEMP2.$$$", a));
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "out/", "QZVTEMP2.$$$", b));
    ::umask(022);
    EXPECT_NE(a.path, b.path);
    EXPECT_EQ(a.path.rfind("out/QZVTEMP2.$$$.", 0), 0u) << a.path;
    struct stat st {};
    ASSERT_EQ(::fstat(a.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // The descriptor is open for reading and writing.
    ASSERT_EQ(::write(a.fd, "xy", 2), 2);
    char buf[2] = {};
    ASSERT_EQ(::pread(a.fd, buf, 2, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "xy");
    discard_private_temp(run_names(), a);
    discard_private_temp(run_names(), b);
    EXPECT_EQ(a.fd, -1);
    EXPECT_TRUE(names_in("out").empty());
}

TEST_F(PrivateTemp, ManyCallsNeverShareAName) {
    std::set<std::string> seen;
    std::vector<TempFile> temps(200);
    for (TempFile& t : temps) {
        ASSERT_TRUE(make_private_temp(temps_, run_names(), "", "QZVTEMP1.$$$", t));
        EXPECT_TRUE(seen.insert(t.path).second) << t.path;
    }
    for (TempFile& t : temps) discard_private_temp(run_names(), t);
    EXPECT_TRUE(names_in(".").empty());
}

TEST_F(PrivateTemp, CommitRenamesOverTheFinalNameAndForgets) {
    file("final.txt", "old");
    TempFile t;
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "", "QZVTEMP2.$$$", t));
    auto stream = FileStream::on_temp(t);
    ASSERT_TRUE(stream);
    EXPECT_EQ(t.fd, -1);  // the stream owns the descriptor now
    stream->write("new", 3);
    ASSERT_TRUE(stream->close());
    std::string temp_path = t.path;
    ASSERT_TRUE(commit_private_temp(run_names(), t, "final.txt"));
    EXPECT_EQ(read("final.txt"), "new");
    EXPECT_FALSE(fs::exists(temp_path));
    // Once committed, neither a discard nor a fatal clean-up touches the name.
    file(temp_path, "someone else's");
    discard_private_temp(run_names(), t);
    discard_all_private_temps(temps_, run_names());
    EXPECT_EQ(read(temp_path), "someone else's");
}

TEST_F(PrivateTemp, FailedCommitKeepsTheTemporaryRegistered) {
    TempFile t;
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "", "QZVTEMP2.$$$", t));
    EXPECT_FALSE(commit_private_temp(run_names(), t, "no/such/dir/final.txt"));
    EXPECT_TRUE(fs::exists(t.path));
    discard_all_private_temps(temps_, run_names());
    EXPECT_FALSE(fs::exists(t.path));
    EXPECT_TRUE(names_in(".").empty());
}

TEST_F(PrivateTemp, SignalRemovalUnlinksEveryRegisteredTemporary) {
    dir("a");
    TempFile x, y, z;
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "a", "QZVTEMP2.$$$", x));
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "", ".QZVTEMPA.$$$", y));
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "", "QZVTEMP3.$$$", z));
    discard_private_temp(run_names(), z);
    file("keep.txt");
    remove_private_temps_now(temps_);
    EXPECT_TRUE(names_in("a").empty());
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"a", "keep.txt"}));
    discard_all_private_temps(temps_, run_names());
}

TEST_F(PrivateTemp, EachRegistryRemovesOnlyItsOwnTemporaries) {
    TempRegistry other;
    TempFile mine, theirs;
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "", "QZVTEMP2.$$$", mine));
    ASSERT_TRUE(make_private_temp(other, run_names(), "", "QZVTEMP2.$$$", theirs));
    remove_private_temps_now(other);
    EXPECT_TRUE(fs::exists(mine.path));
    EXPECT_FALSE(fs::exists(theirs.path));
    discard_all_private_temps(temps_, run_names());
    EXPECT_FALSE(fs::exists(mine.path));
    EXPECT_TRUE(names_in(".").empty());
    discard_all_private_temps(other, run_names());
    // A discard goes to the registry the temporary was entered in.
    ASSERT_TRUE(make_private_temp(other, run_names(), "", "QZVTEMP2.$$$", theirs));
    EXPECT_EQ(other.paths, (std::vector<std::string>{theirs.path}));
    EXPECT_TRUE(temps_.paths.empty());
    discard_private_temp(run_names(), theirs);
    EXPECT_TRUE(names_in(".").empty());
    EXPECT_TRUE(other.paths.empty());
}

// More temporaries at once than one chunk of the registry's table holds,
// some of them given up on the way so that their slots are taken again: the
// removal a signal makes still finds exactly the registered ones.
TEST_F(PrivateTemp, TheSignalRemovalFindsEveryTemporaryOfAGrownTable) {
    const std::size_t count = TempRegistry::kChunkSlots * 2 + 7;
    std::vector<TempFile> temps(count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(make_private_temp(temps_, run_names(), "", "QZVTEMP2.$$$", temps[i])) << i;
        // Every third one goes again at once, and its slot is used again.
        if (i % 3 == 0) discard_private_temp(run_names(), temps[i]);
    }
    TempFile last;
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "", "QZVTEMP2.$$$", last));
    file("keep.txt");
    std::size_t kept = 1;  // the last
    for (std::size_t i = 0; i < count; ++i) kept += i % 3 == 0 ? 0 : 1;
    EXPECT_EQ(temps_.paths.size(), kept);
    EXPECT_EQ(names_in(".").size(), kept + 1);
    remove_private_temps_now(temps_);
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"keep.txt"}));
    discard_all_private_temps(temps_, run_names());
    EXPECT_TRUE(temps_.paths.empty());
    // After the discard every slot is free again: a new temporary is the
    // only one a removal finds.
    TempFile again;
    ASSERT_TRUE(make_private_temp(temps_, run_names(), "", "QZVTEMP2.$$$", again));
    file("keep2.txt");
    remove_private_temps_now(temps_);
    EXPECT_EQ(names_in("."), (std::vector<std::string>{"keep.txt", "keep2.txt"}));
    discard_all_private_temps(temps_, run_names());
    for (TempFile& t : temps)
        if (t.fd >= 0) ::close(t.fd);
    ::close(last.fd);
    ::close(again.fd);
}

TEST_F(PrivateTemp, MissingDirectoryFailsWithErrnoKept) {
    TempFile t;
    errno = 0;
    EXPECT_FALSE(make_private_temp(temps_, run_names(), "missing", "QZVTEMP2.$$$", t));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(t.fd, -1);
}

TEST(PrivateTempNames, PrefixesWithAndWithoutSuffixInAnyCase) {
    const std::pair<const char*, bool> cases[] = {
        {"QZVTEMP1.$$$", true},
        {"QZVTEMP2.$$$.a1b2c3", true},
        {"qzvtemp3.$$$", true},
        {".QZVTEMPA.$$$", true},
        {".QZVTEMPA.$$$.zz9", true},
        {"QZVTEMPE.$$$.x", true},
        {"QZVTEMP2.$$$x", false},
        {"QZVTEMP2.$$", false},
        {"QZVTEMP.$$$", false},
        {"QZVTEMP22.$$$", false},
        {"XQZVTEMP2.$$$", false},
        {"..QZVTEMP2.$$$", false},
        {"QZVTEMP2.TXT", false},
        {"README.TXT", false},
        {"", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_private_temp_name(name), want) << name;
}

}  // namespace
}  // namespace vel
