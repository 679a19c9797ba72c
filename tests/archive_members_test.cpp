// Members that look packed but are not: the archive must stay readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/run_vel.hpp"

using vel::test::read_file;
using vel::test::run_vel;
using vel::test::TempDir;
using vel::test::write_file;
using Bytes = std::vector<unsigned char>;

namespace {

TEST(ArchiveMembers, FileThatOnlyBeginsWithTheMagicIsStored) {
    TempDir d;
    // "QZV", method 1, then lengths that do not describe the file.
    Bytes fake = {'Q', 'Z', 'V', 1, 0, 0, 0, 40, 0, 0, 0, 99};
    fake.resize(60, 'x');
    write_file(d.file("FAKE.BIN"), fake);
    // A real stored block goes in as it is.
    Bytes stored = {'Q', 'Z', 'V', 0, 0, 0, 0, 12};
    stored.insert(stored.end(), 12, 'y');
    write_file(d.file("REAL.QZ"), stored);

    auto r = run_vel({"a", "ARC", "FAKE.BIN", "REAL.QZ"}, d.path());
    ASSERT_EQ(r.exit_code, 1) << "add needs an existing archive: " << r.out;
    r = run_vel({"c", "ARC", "FAKE.BIN", "REAL.QZ"}, d.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    Bytes arc = read_file(d.file("ARC.QZV"));
    // The fake file's bytes follow a stored header of its own; the real block is copied unchanged.
    Bytes wrapped = {'Q', 'Z', 'V', 0, 0, 0, 0, 60};
    wrapped.insert(wrapped.end(), fake.begin(), fake.end());
    EXPECT_NE(std::search(arc.begin(), arc.end(), wrapped.begin(), wrapped.end()), arc.end());
    EXPECT_NE(std::search(arc.begin(), arc.end(), stored.begin(), stored.end()), arc.end());

    r = run_vel({"l", "ARC"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("Corrupt"), std::string::npos) << r.out;

    std::filesystem::create_directories(d.file("OUT"));
    r = run_vel({"e", "ARC", "-tOUT"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(d.file("OUT/FAKE.BIN")), fake);
    EXPECT_EQ(read_file(d.file("OUT/REAL.QZ")), Bytes(12, 'y')) << "a packed member unpacks on extraction";

    r = run_vel({"d", "ARC", "FAKE.BIN"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    r = run_vel({"l", "ARC"}, d.path());
    EXPECT_EQ(r.out.find("FAKE.BIN"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("REAL.QZ"), std::string::npos) << r.out;
}

}  // namespace
