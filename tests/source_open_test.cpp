// Looking at a source by opening it: every kind of name gets the answer the
// look without opening gives, and a source that may be worked on is left
// open with what one fstat says of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/source_check.hpp"
#include "support/host_tree.hpp"

namespace vel {
namespace {

class SourceOpen : public test::HostTree {};

TEST_F(SourceOpen, AnswersAsTheLookWithoutOpeningAndKeepsWhatItOpened) {
    file("plain.txt", "twelve bytes");
    file("linked.txt", "two names");
    ASSERT_EQ(::link("linked.txt", "other.txt"), 0);
    ASSERT_EQ(::symlink("plain.txt", "link.txt"), 0);
    ASSERT_EQ(::symlink("nowhere.txt", "broken.txt"), 0);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    ASSERT_EQ(::symlink("fifo", "fifo_link"), 0);
    dir("sub");
    file("secret.txt", "no reading");
    ASSERT_EQ(::chmod("secret.txt", 0200), 0);
    const bool root = ::geteuid() == 0;  // reads whatever the bits say
    struct Case {
        const char* name;
        bool follow_links;
        bool in_place;
        SourceRefusal want;
    };
    const Case cases[] = {
        {"plain.txt", false, true, SourceRefusal::none},
        {"linked.txt", false, true, SourceRefusal::hard_links},
        {"linked.txt", false, false, SourceRefusal::none},
        {"link.txt", false, false, SourceRefusal::symbolic_link},
        {"link.txt", true, false, SourceRefusal::none},
        {"broken.txt", false, false, SourceRefusal::symbolic_link},
        {"broken.txt", true, false, SourceRefusal::unreadable},
        {"missing.txt", false, false, SourceRefusal::unreadable},
        {"fifo", false, false, SourceRefusal::not_a_file},
        {"fifo_link", true, false, SourceRefusal::not_a_file},
        {"sub", false, false, SourceRefusal::not_a_file},
        {"secret.txt", false, false, root ? SourceRefusal::none : SourceRefusal::unreadable},
    };
    for (const Case& c : cases) {
        std::uint64_t looked = 99, opened_size = 99;
        SourceRefusal without = source_refusal(c.name, c.follow_links, c.in_place, looked);
        int fd = -2;
        FileFacts facts;
        SourceRefusal with = open_source(c.name, c.follow_links, c.in_place, opened_size, fd, facts);
        EXPECT_EQ(without, c.want) << c.name;
        EXPECT_EQ(with, c.want) << c.name;
        EXPECT_EQ(opened_size, looked) << c.name;
        if (with != SourceRefusal::none) {
            EXPECT_EQ(fd, -1) << c.name;
            continue;
        }
        ASSERT_GE(fd, 0) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(c.name, &st), 0) << c.name;
        EXPECT_EQ(facts.id.inode, static_cast<std::uint64_t>(st.st_ino)) << c.name;
        EXPECT_EQ(facts.size, static_cast<std::uint64_t>(st.st_size)) << c.name;
        EXPECT_EQ(facts.mode, static_cast<std::uint32_t>(st.st_mode)) << c.name;
        EXPECT_EQ(facts.mtime_nsec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)) << c.name;
        EXPECT_TRUE(facts.regular) << c.name;
        // Open for reading, on the file the name leads to.
        char first = 0;
        EXPECT_EQ(::pread(fd, &first, 1, 0), 1) << c.name;
        EXPECT_EQ(first, c.name[0] == 's' ? 'n' : 't') << c.name;
        ::close(fd);
    }
}

}  // namespace
}  // namespace vel
