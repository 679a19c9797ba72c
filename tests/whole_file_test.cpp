// The whole-file reader of the workers that run ahead: it returns a file's
// bytes only when it can vouch for all of them, and never waits on a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "io/whole_file.hpp"
#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"

namespace {

namespace fs = std::filesystem;
using Outcome = vel::WholeFile::Outcome;
using vel::test::TempDir;

TEST(WholeFile, ReadsOnlyWhatItCanVouchFor) {
    TempDir d;
    const vel::test::Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    vel::test::write_file(d.file("TEN"), ten);
    vel::test::write_file(d.file("EMPTY"), std::string());
    fs::create_directory(d.file("DIR"));
    fs::create_symlink("TEN", d.file("LINK"));
    ASSERT_EQ(::mkfifo(d.file("FIFO").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        std::uint64_t limit;
        bool follow;
        Outcome outcome;
        std::size_t size;  // of what is read
    } cases[] = {
        {"exactly the limit", d.file("TEN"), 10, false, Outcome::read, 10},
        {"one byte over the limit", d.file("TEN"), 9, false, Outcome::too_large, 0},
        {"an empty file", d.file("EMPTY"), 0, false, Outcome::read, 0},
        {"a directory", d.file("DIR"), 100, true, Outcome::not_a_file, 0},
        {"a FIFO, without waiting for a writer", d.file("FIFO"), 100, true, Outcome::not_a_file, 0},
        {"a missing file", d.file("NONE"), 100, true, Outcome::cannot_open, 0},
        {"a link not followed", d.file("LINK"), 100, false, Outcome::cannot_open, 0},
        {"a link followed", d.file("LINK"), 100, true, Outcome::read, 10},
        // A file that says it is empty when opened and then holds more: it
        // grows past the limit while read, or within it.
        {"grows past the limit while read", "/proc/self/status", 0, true, Outcome::too_large, 0},
        {"grows within the limit while read", "/proc/self/status", 1 << 20, true, Outcome::changed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vel::WholeFile got = vel::read_whole_file(c.path, c.limit, c.follow);
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.bytes.size(), c.size);
        if (c.size == ten.size()) {
            EXPECT_EQ(got.bytes, ten);
        }
    }
}

}  // namespace
