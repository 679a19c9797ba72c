// Extracting hostile archives: stored paths that climb out, start at the
// root or name a drive, entry names that hold separators, and symbolic links
// on disk that would lead the output elsewhere. Nothing may be written
// outside the target directory (or the current one); every member keeps its
// line, and a member skipped there does not count in the totals.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "archive_fixtures.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using namespace vel::test;
using Bytes = std::vector<unsigned char>;

namespace {

using Member = StoredMember;

Bytes hostile_archive(const std::vector<Member>& members) {
    ABytes arc = stored_archive(members);
    return Bytes(arc.begin(), arc.end());
}

// Every regular file below the directory with its contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) {
            out[fs::relative(it->path(), dir).string()] = "-> " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        Bytes b = read_file(it->path().string());
        out[fs::relative(it->path(), dir).string()] = std::string(b.begin(), b.end());
    }
    return out;
}

// The sandbox: root/work is the current directory, root/outside must never
// change.
class HostileArchive : public ::testing::Test {
protected:
    TempDir root;
    std::string work = root.file("work");
    std::string outside = root.file("outside");
    void SetUp() override {
        fs::create_directories(work);
        fs::create_directories(outside);
        write_file(outside + "/VICTIM", std::string("precious"));
    }
    // Runs the command on an archive of the members; returns its standard
    // output followed by its standard error (the notices), and checks that
    // nothing but the expected files appeared or changed.
    std::string run(const std::vector<Member>& members, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& expected_new) {
        write_file(work + "/ARC.QZV", hostile_archive(members));
        auto before = snapshot(root.path());
        RunResult r = run_vel(args, work);
        // A member skipped as unsafe is a file the command did not do.
        const bool skipped = r.out.find(" Skipped: ") != std::string::npos;
        EXPECT_EQ(r.exit_code, skipped ? 2 : 0) << r.out;
        auto after = snapshot(root.path());
        for (const auto& [name, content] : after) {
            auto was = before.find(name);
            if (was != before.end() && was->second == content) continue;
            auto want = expected_new.find(name);
            EXPECT_TRUE(want != expected_new.end() && want->second == content)
                << "unexpected write: " << name << "\n" << r.out;
        }
        for (const auto& [name, content] : expected_new)
            EXPECT_EQ(after.count(name), 1u) << "missing " << name << "\n" << r.out;
        EXPECT_EQ(after.count("outside/VICTIM"), 1u);
        EXPECT_EQ(after["outside/VICTIM"], "precious");
        return r.out + r.err;
    }
};

TEST_F(HostileArchive, StoredPathsAreStrippedToStayBelowTheTarget) {
    struct Case {
        const char* path;
        const char* target;  // option t, or empty
        const char* lands;   // relative to root
        bool warned;
    } cases[] = {
        {"\\ETC\\", "", "work/ETC/X", true},           // from the root, no target: below the current dir
        {"\\ETC\\", "-tOUT", "work/OUT/ETC/X", false},  // from the root below the target, as always
        {"..\\..\\", "-tOUT\\DEEP", "work/OUT/DEEP/X", true},
        {"..\\", "", "work/X", true},
        {"C:\\WIN\\", "-tOUT", "work/OUT/WIN/X", true},
        {"A\\..\\..\\B\\", "-tOUT", "work/OUT/A/B/X", true},
        {".\\A\\.\\", "-tOUT", "work/OUT/A/X", true},
        {"\\\\SERVER\\SHARE\\", "", "work/SERVER/SHARE/X", true},
        {"/ETC/", "", "work/ETC/X", true},
        {"SRC", "-tOUT", "work/OUT/SRC/X", true},  // no closing separator
        {"SRC\\", "-tOUT", "work/OUT/SRC/X", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> args = {"x", "ARC"};
        if (*c.target) args.push_back(c.target);
        std::string full = std::string(c.path) + "X";
        std::string out = run({{c.path, "X", "data"}}, args, {{c.lands, "data"}});
        EXPECT_EQ(out.find("Unsafe Path Stripped: " + full + "\n") != std::string::npos, c.warned) << out;
        // The member's line is there either way.
        EXPECT_NE(out.find(" [       4] [       4] [ 0.00%]\n\n   1 file(s)"), std::string::npos) << out;
        fs::remove_all(work + "/ETC");
        fs::remove_all(work + "/OUT");
        fs::remove_all(work + "/SERVER");
        fs::remove(work + "/X");
    }
}

TEST_F(HostileArchive, NamesWithSeparatorsOrDotsAreRefused) {
    // Each with a pattern that selects it.
    struct Case {
        const char* name;
        const char* pattern;
    } cases[] = {{"..\\X", "..*"}, {"..", ".."},  {".", "."}, {"A/B", "A*"}, {"\\X", "?X"},
                 {"C:X", "C*"},  {"..\\..\\outside\\VICTIM", "..*.*.*"}};
    for (const auto& [name, pattern] : cases) {
        SCOPED_TRACE(name);
        for (const char* cmd : {"e", "x"}) {
            std::string out = run({{"", name, "evil"}, {"", "GOOD", "fine"}}, {cmd, "ARC", "-tOUT", pattern, "GOOD"},
                                  {{"work/OUT/GOOD", "fine"}});
            EXPECT_NE(out.find(std::string("Unsafe Name Skipped: ") + name + "\n"), std::string::npos) << out;
            // The notice takes the member's line, the member does not count,
            // and the next member is extracted.
            EXPECT_NE(out.find("   1 file(s)"), std::string::npos) << out;
            fs::remove_all(work + "/OUT");
        }
    }
}

TEST_F(HostileArchive, ExtractWithoutPathsIgnoresTheStoredPath) {
    std::string out = run({{"..\\..\\", "X", "data"}}, {"e", "ARC", "-tOUT"}, {{"work/OUT/X", "data"}});
    EXPECT_EQ(out.find("Unsafe"), std::string::npos) << out;
}

TEST_F(HostileArchive, LinksOutOfTheTargetAreNotFollowed) {
    fs::create_directories(work + "/OUT/REAL");
    fs::create_directory_symlink(outside, work + "/OUT/LNK");
    fs::create_directory_symlink(outside, work + "/OUT/low");
    fs::create_symlink(outside + "/VICTIM", work + "/OUT/F");
    fs::create_symlink(outside + "/NEW", work + "/OUT/D");
    fs::create_directory_symlink(work + "/OUT/REAL", work + "/OUT/IN");
    fs::create_directory_symlink("../..", work + "/OUT/REAL/UP");
    std::string out = run(
        {
            {"LNK\\", "X", "a"},       // through a linked directory
            {"LOW\\", "X", "b"},       // the same, spelled in another case
            {"", "F", "c"},            // onto a linked file
            {"", "D", "d"},            // onto a dangling link
            {"IN\\", "X", "e"},        // a link that stays inside: followed
            {"IN\\UP\\", "X", "f"},    // and one that climbs out from there
        },
        {"x", "ARC", "-tOUT"}, {{"work/OUT/REAL/X", "e"}});
    for (const char* full : {"LNK\\X", "LOW\\X", "F", "D", "IN\\UP\\X"})
        EXPECT_NE(out.find(std::string("Unsafe Link Skipped: ") + full + "\n"), std::string::npos) << full << out;
    // Only the member that went through the inside link counts.
    EXPECT_NE(out.find("   1 file(s)"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(outside + "/X"));
    EXPECT_FALSE(fs::exists(outside + "/NEW"));

    // Without a target the current directory is the base.
    fs::create_directory_symlink(outside, work + "/ESC");
    out = run({{"ESC\\", "X", "g"}}, {"x", "ARC"}, {});
    EXPECT_NE(out.find("Unsafe Link Skipped: ESC\\X\n"), std::string::npos) << out;
    out = run({{"", "F", "h"}}, {"e", "ARC", "-tOUT"}, {});
    EXPECT_NE(out.find("Unsafe Link Skipped: F\n"), std::string::npos) << out;
}

TEST_F(HostileArchive, AMemberNamedAsTheArchiveDoesNotOverwriteIt) {
    Bytes arc = hostile_archive({{"", "ARC.QZV", "not an archive"}, {"", "B", "b"}});
    write_file(work + "/ARC.QZV", arc);
    RunResult r = run_vel({"e", "ARC"}, work);
    // The skipped member's notice takes its line.
    EXPECT_NE(r.out.find("\rUnsafe Name Skipped: ARC.QZV\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(read_file(work + "/ARC.QZV"), arc);
    EXPECT_EQ(read_file(work + "/B"), (Bytes{'b'}));
}

}  // namespace
