// The reading of strace's output by the tests that count system calls: a
// call is counted once, however strace splits its line.
#include <gtest/gtest.h>

#include "support/strace_run.hpp"

namespace {

TEST(StraceRun, EachLineNamesItsCallOnce) {
    struct Case {
        const char* line;
        const char* name;
    } cases[] = {
        {"openat(AT_FDCWD, \"A\", O_RDONLY) = 3", "openat"},
        {"1234  newfstatat(5, \"B\", 0x7ffe, AT_SYMLINK_NOFOLLOW) = -1 ENOENT", "newfstatat"},
        {"1234  fdatasync(4 <unfinished ...>", "fdatasync"},
        {"1235  <... fdatasync resumed>) = 0", ""},
        {"1234  +++ exited with 0 +++", ""},
        {"--- SIGCHLD {si_signo=SIGCHLD} ---", ""},
        {"sync_file_range(4, 0, 0, SYNC_FILE_RANGE_WRITE) = 0", "sync_file_range"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vel::test::traced_call_name(c.line), c.name) << c.line;
}

}  // namespace
