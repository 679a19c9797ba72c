// Members packed ahead on worker threads: an archive made or changed with
// workers is the one made without them, byte for byte and line for line,
// and a source that changes between a worker's read and its turn goes in
// with the bytes it has at its turn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "archive_fixtures.hpp"
#include "cli/archive_ahead.hpp"
#include "cli/vel_main.hpp"
#include "cli/work_ahead.hpp"
#include "support/host_tree.hpp"
#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using namespace vel::test;
using Bytes = std::vector<unsigned char>;

namespace {

void put(const std::string& path, const Bytes& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, bytes);
}

// A tree of several directories with every kind of source: text that packs,
// random bytes that do not shrink, files of 18 bytes or less, a file that is
// one stored block already, an empty file, and a FIFO that is refused.
void lay_tree(const std::string& root) {
    for (int d = 0; d < 4; ++d) {
        std::string dir = root + "/D" + std::to_string(d) + "/";
        for (int f = 0; f < 6; ++f) {
            std::uint32_t seed = static_cast<std::uint32_t>(10 * d + f);
            put(dir + "T" + std::to_string(f) + ".TXT", text_bytes(500 + 1500 * f, seed));
        }
        put(dir + "NOISE.BIN", random_bytes(3000, 100 + d));
        put(dir + "TINY.TXT", Bytes{'a', 'b', 'c'});
        put(dir + "EIGHTEEN.TXT", Bytes(18, 'x'));
        ABytes block = stored_block(text("already a block of its own"));
        put(dir + "BLOCK.QZV.BIN", Bytes(block.begin(), block.end()));
    }
    put(root + "/D0/EMPTY.TXT", Bytes{});
    put(root + "/D3/BIG.TXT", text_bytes(300000, 77));  // long enough for progress steps
    ASSERT_EQ(::mkfifo((root + "/D1/PIPE").c_str(), 0644), 0);
}

// What one command did: its result and the archive it left.
struct Step {
    RunResult run;
    Bytes archive;
};

Step run_step(const std::string& root, const std::vector<std::string>& args, const std::string& threads,
              bool terminal) {
    ThreadsSetting v(threads);
    Step s;
    s.run = terminal ? run_vel_on_terminal(args, root) : run_vel(args, root);
    s.run.out = mask_elapsed(s.run.out);
    if (file_exists(root + "/ARC.QZV")) s.archive = read_file(root + "/ARC.QZV");
    return s;
}

TEST(ArchiveAhead, WorkersMakeTheSameArchiveAndLinesAsTheRunAlone) {
    struct Case {
        const char* what;
        bool terminal;  // progress figures drawn
    } cases[] = {{"output to a pipe", false}, {"output on a terminal", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir alone, workers;
        lay_tree(alone.path());
        lay_tree(workers.path());
        // Create, then add over it: changed members replaced, new ones
        // entered, the rest kept.
        auto change = [](const std::string& root) {
            put(root + "/D2/T1.TXT", text_bytes(4000, 999));
            put(root + "/D2/NEW.TXT", text_bytes(2500, 998));
            put(root + "/D4/T0.TXT", random_bytes(700, 997));
        };
        const std::vector<std::vector<std::string>> steps = {{"c", "ARC", "-r", "*.*", "D1\\PIPE"}, {"a", "ARC", "-r", "D2\\*.*", "D4\\*.*"}};
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i == 1) {
                change(alone.path());
                change(workers.path());
            }
            Step one = run_step(alone.path(), steps[i], "1", c.terminal);
            Step four = run_step(workers.path(), steps[i], "4", c.terminal);
            SCOPED_TRACE(steps[i][0]);
            EXPECT_EQ(one.run.exit_code, i == 0 ? 2 : 0);  // the create meets the FIFO
            EXPECT_EQ(four.run.exit_code, one.run.exit_code);
            EXPECT_EQ(four.run.out, one.run.out);
            EXPECT_EQ(four.run.err, one.run.err);
            ASSERT_FALSE(one.archive.empty());
            EXPECT_EQ(four.archive, one.archive);
        }
        // The lines show every kind of member was met.
        Step last = run_step(alone.path(), {"l", "ARC"}, "1", false);
        EXPECT_NE(last.run.out.find("BIG.TXT"), std::string::npos);
        EXPECT_NE(last.run.out.find("NOISE.BIN"), std::string::npos);
        if (c.terminal) {
            Step big = run_step(alone.path(), {"c", "BIGONLY", "D3\\BIG.TXT"}, "1", true);
            EXPECT_NE(big.run.out.find('%'), std::string::npos) << "no progress figure was drawn";
        }
    }
}

// In the process, so that the hook sees each member's turn.
using ArchiveAheadTurn = HostTree;

TEST_F(ArchiveAheadTurn, ASourceChangedAfterTheWorkersReadGoesInWithItsNewBytes) {
    const Bytes before = text_bytes(6000, 5), after = text_bytes(6100, 6);
    auto lay = [&](const Bytes& changing) {
        for (int f = 0; f < 12; ++f) put("S/F" + std::to_string(f) + ".TXT", text_bytes(2000 + 100 * f, f));
        put("S/CHANGE.TXT", changing);
        vel::start_run_names();
    };
    // The archive the run alone makes of the tree as it is after the change.
    lay(after);
    {
        ThreadsSetting v("1");
        ASSERT_EQ(vel::vel_main({"vel", "c", "WANT", "S\\*.*"}), 0);
    }
    Bytes want = read_file("WANT.QZV");

    lay(before);
    int turns_seen = 0;
    vel::set_member_turn_hook([&](const std::string& path) {
        if (path.find("CHANGE.TXT") == std::string::npos) return;
        ++turns_seen;
        write_file("S/CHANGE.TXT", after);
    });
    int code;
    {
        ThreadsSetting v("4");
        code = vel::vel_main({"vel", "c", "GOT", "S\\*.*"});
    }
    vel::set_member_turn_hook(nullptr);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(turns_seen, 1);
    EXPECT_EQ(read_file("GOT.QZV"), want);

    fs::remove("S/CHANGE.TXT");
    ASSERT_EQ(vel::vel_main({"vel", "e", "GOT", "S\\CHANGE.TXT"}), 0);
    EXPECT_EQ(read_file("CHANGE.TXT"), after);
}

TEST(ArchiveAhead, ThreadsComeFromTheVariableOrTheProcessors) {
    unsigned cores = std::min(vel::usable_processors(), 8u);
    unsigned fallback = cores <= 1 ? 0 : cores;
    struct Case {
        const char* value;
        std::size_t members;
        unsigned want;
    } cases[] = {
        {"", 100, fallback}, {"1", 100, 0},   {"4", 100, 4},       {"12", 100, 12},      {"4", 1, 0},
        {"0", 100, 0}, {"x", 100, fallback}, {"3x", 100, fallback}, {"-2", 100, fallback},
    };
    for (const Case& c : cases) {
        ThreadsSetting v(c.value);
        EXPECT_EQ(vel::archive_worker_threads(c.members), c.want) << "'" << c.value << "' " << c.members;
    }
}

}  // namespace
