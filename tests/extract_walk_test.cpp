// The output walk keeps the directory of the last member open for the next
// member of the same directories: what it finds must be what a full walk
// finds, and a level changed between two members must be walked again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "archive/extract_paths.hpp"
#include "cli/run_names.hpp"
#include "support/host_tree.hpp"

namespace fs = std::filesystem;
using namespace vel::test;

namespace {

using ExtractWalk = HostTree;

vel::MemberOutput output_of(const char* node, const char* name) {
    return vel::member_output(node, name, true, "OUT/");
}

TEST_F(ExtractWalk, TheNextMemberOfTheSameDirectoryFindsWhatAFullWalkFinds) {
    vel::OutputWalk walk(vel::run_names(), "OUT/");
    vel::OutputPlace first, second, third;
    ASSERT_TRUE(walk.enter(output_of("A\\B\\", "ONE"), first));
    EXPECT_TRUE(fs::is_directory("OUT/A/B"));
    EXPECT_FALSE(first.found);
    // The first member is placed; the second differs only in case, so it is
    // found under the first one's spelling, as in a directory walked anew.
    file(first.host_path(), "one");
    ASSERT_TRUE(walk.enter(output_of("A\\B\\", "one"), second));
    EXPECT_EQ(second.host_dir, first.host_dir);
    EXPECT_EQ(second.name, "ONE");
    EXPECT_TRUE(second.found);
    ASSERT_TRUE(walk.enter(output_of("A\\B\\", "TWO"), third));
    EXPECT_EQ(third.host_dir, first.host_dir);
    EXPECT_FALSE(third.found);
}

TEST_F(ExtractWalk, ALevelSwappedForALinkBetweenMembersIsWalkedAgain) {
    struct Case {
        const char* what;
        const char* level;     // the level that a link takes the place of
        const char* moved_to;  // where that level goes first
        const char* target;    // where the link leads
        bool accepted;
    } cases[] = {{"a link out of the base", "OUT/A/B", "OUT/A/OLD", "../../ELSEWHERE", false},
                 {"a link inside the base", "OUT/A/B", "OUT/A/OLD", "C", true},
                 // The kept directory itself, or a level above it, moved out
                 // of the base: the same device and inode at the end of the
                 // path, through the link.
                 {"a link to the kept directory moved out of the base", "OUT/A/B", "ELSEWHERE/B", "../../ELSEWHERE/B",
                  false},
                 {"a link to a level above it moved out of the base", "OUT/A", "ELSEWHERE/A", "../ELSEWHERE/A", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("OUT");
        fs::remove_all("ELSEWHERE");
        dir("ELSEWHERE");
        dir("OUT/A/C");
        vel::OutputWalk walk(vel::run_names(), "OUT/");
        vel::OutputPlace place;
        ASSERT_TRUE(walk.enter(output_of("A\\B\\", "ONE"), place));
        fs::rename(c.level, c.moved_to);
        fs::create_directory_symlink(c.target, c.level);
        vel::start_run_names();
        EXPECT_EQ(walk.enter(output_of("A\\B\\", "TWO"), place), c.accepted);
    }
}

}  // namespace
