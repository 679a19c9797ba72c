// A fixture for tests that work on real files: a fresh directory that is the
// current directory while the test runs, with helpers to lay out a tree.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/run_settings.hpp"
#include "io/fatal.hpp"
#include "io/host_fs.hpp"
#include "cli/run_outputs.hpp"
#include "io/output_paths.hpp"
#include "io/stream_slots.hpp"
#include "run_vel.hpp"

namespace vel::test {

class HostTree : public ::testing::Test {
protected:
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
        reset_run_state();
        reset_slots();
        reset_output_paths();
    }
    void TearDown() override {
        for (StreamPtr* s : {&slots.source_stream, &slots.dest_stream, &slots.archive_stream, &slots.temp1_stream,
                             &slots.temp3_stream})
            if (*s) (*s)->close();
        reset_slots();
        reset_run_state();
        reset_output_paths();
        ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    }

    // Creates a file (and its parent directories) with the given contents.
    // The program's remembered listings are dropped: a change within one
    // tick of a coarse file system clock would not show in a directory's
    // time.
    void file(const std::string& rel, const std::string& contents = "data") {
        std::filesystem::path p(rel);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        write_file(rel, contents);
        start_run_names();
    }
    void dir(const std::string& rel) {
        std::filesystem::create_directories(rel);
        start_run_names();
    }
    std::string read(const std::string& rel) {
        auto bytes = read_file(rel);
        return std::string(bytes.begin(), bytes.end());
    }
    bool exists(const std::string& rel) {
        struct stat st {};
        return ::lstat(rel.c_str(), &st) == 0;
    }
    // Sets the modification time to now + offset seconds.
    void age(const std::string& rel, long offset_seconds, long nanoseconds = 0) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::time(nullptr) + offset_seconds;
        times[0].tv_nsec = times[1].tv_nsec = nanoseconds;
        ASSERT_EQ(::utimensat(AT_FDCWD, rel.c_str(), times, 0), 0) << rel;
    }
    // The names in a directory, sorted.
    std::vector<std::string> names_in(const std::string& rel = ".") {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(rel)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    mode_t mode_of(const std::string& rel) {
        struct stat st {};
        ::stat(rel.c_str(), &st);
        return st.st_mode & 07777;
    }

    TempDir tmp_;
    std::string old_cwd_;
};

// Runs the statement and returns the fatal error it raised; fails the test
// when it raised none.
template <typename F>
FatalError expect_fatal(F&& f) {
    try {
        f();
    } catch (const FatalError& e) {
        return e;
    }
    ADD_FAILURE() << "no fatal error";
    return FatalError(ERR_OK, "");
}

}  // namespace vel::test
