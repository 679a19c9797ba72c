// p, u and v over many files with workers working ahead: the same lines,
// notices, exit codes and files as the serial run, a source changed after
// its worker read it packed from its new bytes, a fatal error mid-run with
// workers ending the run as the serial one does.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/files_ahead.hpp"
#include "cli/run_names.hpp"
#include "cli/run_settings.hpp"
#include "cli/vel_main.hpp"
#include "codec/memory_codec.hpp"
#include "fileset/file_set.hpp"
#include "io/command_and_type.hpp"
#include "io/host_names.hpp"
#include "io/private_temp.hpp"
#include "support/background_run.hpp"
#include "support/pack_corpus.hpp"
#include "support/pc_support.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using vel::test::Bytes;
using vel::test::mask_elapsed;
using vel::test::read_file;
using vel::test::RunResult;
using vel::test::TempDir;
using vel::test::ThreadsSetting;
using vel::test::write_file;

namespace {

// A tree as files and their contents; symbolic links as the name they point to.
struct Tree {
    std::map<std::string, Bytes> files;
    std::map<std::string, std::string> links;
};

void lay_out(const std::string& top, const Tree& t) {
    for (const auto& [name, bytes] : t.files) {
        fs::create_directories(fs::path(top + "/" + name).parent_path());
        write_file(top + "/" + name, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    }
    for (const auto& [name, target] : t.links) fs::create_symlink(target, top + "/" + name);
}

Tree tree_of(const std::string& top) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string rel = e.path().lexically_relative(top).string();
        if (e.is_symlink())
            t.links[rel] = fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) {
            const auto b = read_file(e.path().string());
            t.files[rel] = Bytes(b.begin(), b.end());
        }
    }
    return t;
}

bool operator==(const Tree& a, const Tree& b) { return a.files == b.files && a.links == b.links; }

std::vector<std::string> temps_below(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (vel::is_private_temp_name(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

struct Outcome {
    RunResult run;
    Tree after;
};

// Lays the tree out afresh, runs the command there with the threads given
// (on a terminal when asked: progress figures and both streams in one) and
// takes what it printed and left.
Outcome run_on(const Tree& before, const std::vector<std::string>& args, const char* threads, bool terminal = false) {
    TempDir d;
    lay_out(d.path(), before);
    ThreadsSetting setting(threads);
    Outcome o;
    o.run = terminal ? vel::test::run_vel_on_terminal(args, d.path()) : vel::test::run_vel(args, d.path());
    o.run.out = mask_elapsed(o.run.out);
    o.after = tree_of(d.path());
    EXPECT_TRUE(temps_below(d.path()).empty());
    return o;
}

void expect_same_run(const Tree& before, const std::vector<std::string>& args, bool terminal, const std::string& what) {
    const Outcome serial = run_on(before, args, "1", terminal);
    const Outcome ahead = run_on(before, args, "4", terminal);
    EXPECT_EQ(ahead.run.exit_code, serial.run.exit_code) << what;
    EXPECT_EQ(ahead.run.out, serial.run.out) << what;
    EXPECT_EQ(ahead.run.err, serial.run.err) << what;
    EXPECT_TRUE(ahead.after == serial.after) << what;
}

// Text in several directories, a file that will not shrink, one too small
// to pack, a symbolic link (refused by p and u), a name that finds nothing
// between the patterns, and files large enough for the progress figure.
Tree data_tree() {
    using namespace vel::test;
    Tree t;
    t.files["TEXT1.TXT"] = text_bytes(20000, 1);
    t.files["TINY.TXT"] = text_bytes(10, 2);
    t.files["A/TEXT2.TXT"] = text_bytes(3000, 3);
    t.files["A/NOISE.TXT"] = random_bytes(5000, 4);
    t.files["A/B/TEXT3.TXT"] = text_bytes(300000, 5);
    t.files["A/B/MIXED.TXT"] = mixed_bytes(60000, 6);
    t.files["C/RECORDS.DAT"] = record_bytes(280000, 7);
    t.files["C/TEXT4.TXT"] = text_bytes(7000, 8);
    for (int i = 0; i < 12; ++i) t.files["D/F" + std::to_string(i) + ".TXT"] = text_bytes(1500 + 300 * i, 20 + i);
    t.links["A/LINK.TXT"] = "TEXT2.TXT";
    return t;
}

const std::vector<std::string> kPackArgs = {"p", "-r", "*.TXT", "NOSUCH.X", "*.DAT"};

TEST(FilesAhead, PackVerifyAndUnpackPrintAndLeaveWhatTheSerialRunDoes) {
    const Tree plain = data_tree();
    // Programs too: EXE files the PC packer packs, a text it packs as a COM file.
    Tree programs;
    for (int i = 0; i < 4; ++i)
        programs.files["P/PROG" + std::to_string(i) + ".EXE"] =
            vel::test::exe_from_image(vel::test::test_data(6000 + 2000 * i, 40 + i));
    programs.files["P/Q/NOTES.COM"] = vel::test::text_bytes(9000, 50);

    // The packed tree, damaged in one file, for u and v.
    const Outcome packed = run_on(plain, kPackArgs, "1");
    ASSERT_EQ(packed.run.exit_code, 2) << packed.run.out << packed.run.err;  // the name that found nothing
    ASSERT_NE(packed.run.err.find("Can't Find: NOSUCH.X"), std::string::npos);
    ASSERT_NE(packed.run.out.find("SYMBOLIC LINK"), std::string::npos) << packed.run.out;
    Tree damaged = packed.after;
    Bytes& victim = damaged.files.at("A/B/TEXT3.TXT");
    ASSERT_LT(victim.size(), plain.files.at("A/B/TEXT3.TXT").size());
    victim[victim.size() / 2] ^= 0x55;

    struct Case {
        const char* what;
        const Tree* tree;
        std::vector<std::string> args;
        bool terminal;
    };
    const Case cases[] = {
        {"pack data", &plain, kPackArgs, false},
        {"pack data on a terminal", &plain, kPackArgs, true},
        {"pack PC programs", &programs, {"p", "-fp", "-r", "*.*"}, false},
        {"verify", &damaged, {"v", "-r", "*.*"}, false},
        {"verify on a terminal", &damaged, {"v", "-r", "*.*"}, true},
        {"unpack", &damaged, {"u", "-r", "*.*"}, false},
    };
    for (const Case& c : cases) expect_same_run(*c.tree, c.args, c.terminal, c.what);

    // The runs did what the cases are about: u failed on the damaged file
    // and put the others back.
    const Outcome unpacked = run_on(damaged, {"u", "-r", "*.*"}, "4");
    EXPECT_EQ(unpacked.run.exit_code, 2);
    EXPECT_EQ(unpacked.after.files.at("C/RECORDS.DAT"), plain.files.at("C/RECORDS.DAT"));
    EXPECT_EQ(unpacked.after.files.at("A/B/TEXT3.TXT"), victim);
}

// The packer keeps its tables from one file to the next on each thread; a
// file packed after others of every size and kind must come out as it does
// when it is the only file of its run.
TEST(FilesAhead, FilesPackedOneAfterAnotherMatchEachPackedAlone) {
    using namespace vel::test;
    Tree many;
    // Long and short in turns, so that a small file follows tables a large
    // one has filled, and the other way round.
    const std::size_t sizes[] = {300000, 40, 2500, 90000, 700, 33000, 6000, 160000, 1200, 20000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const auto seed = static_cast<std::uint32_t>(60 + i);
        const std::size_t n = sizes[i];
        Bytes b = i % 3 == 0 ? text_bytes(n, seed) : i % 3 == 1 ? record_bytes(n, seed) : mixed_bytes(n, seed);
        many.files["F" + std::to_string(i) + ".DAT"] = std::move(b);
    }
    many.files["NOISE.DAT"] = random_bytes(4000, 59);
    for (const char* method : {"-m1", "-m2"}) {
        SCOPED_TRACE(method);
        Tree alone;
        for (const auto& [name, bytes] : many.files) {
            Tree one;
            one.files[name] = bytes;
            const Outcome o = run_on(one, {"p", method, name}, "1");
            alone.files[name] = o.after.files.at(name);
        }
        for (const char* threads : {"1", "2", "4"}) {
            const Outcome all = run_on(many, {"p", method, "*.DAT"}, threads);
            EXPECT_EQ(all.run.exit_code, 0) << threads << all.run.out << all.run.err;
            for (const auto& [name, bytes] : alone.files)
                EXPECT_TRUE(all.after.files.at(name) == bytes) << name << " with threads " << threads;
        }
        // The runs packed: the files shrank, apart from the noise.
        EXPECT_LT(alone.files.at("F0.DAT").size(), many.files.at("F0.DAT").size());
    }
}

TEST(FilesAhead, ASourceRewrittenAfterItsWorkerReadItIsPackedFromItsNewBytes) {
    TempDir d;
    Tree t;
    for (int i = 0; i < 6; ++i) t.files["F" + std::to_string(i) + ".TXT"] = vel::test::text_bytes(4000 + i * 500, 60 + i);
    lay_out(d.path(), t);
    // Of the same length: only the bytes tell the change.
    const Bytes fresh = vel::test::text_bytes(t.files.at("F3.TXT").size(), 99);
    bool read_ahead = false;
    vel::files_ahead_turn_hook() = [&](const std::string& host, bool worked) {
        if (host.size() < 7 || host.compare(host.size() - 7, 7, "/F3.TXT") != 0) return;
        read_ahead = worked;
        write_file(host, std::vector<unsigned char>(fresh.begin(), fresh.end()));
    };
    int code;
    {
        ThreadsSetting setting("4");
        code = vel::vel_main({"vel", "p", d.path() + "/*.TXT"});
    }
    vel::files_ahead_turn_hook() = nullptr;
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(read_ahead) << "no worker read F3.TXT before its turn";
    for (const auto& [name, bytes] : t.files) {
        const auto packed = read_file(d.file(name));
        const auto r = vel::unpack_memory(std::vector<std::uint8_t>(packed.begin(), packed.end()), vel::UnpackParams{});
        ASSERT_EQ(r.status, 0) << name;
        EXPECT_EQ(Bytes(r.output.begin(), r.output.end()), name == "F3.TXT" ? fresh : bytes) << name;
    }
}

TEST(FilesAhead, AFullDiskMidRunEndsTheRunAsTheSerialRunDoesAndLeavesNoTemporaries) {
    Tree t;
    for (char dir = 'A'; dir <= 'F'; ++dir)
        for (int i = 0; i < 3; ++i)
            t.files[std::string(1, dir) + "/T" + std::to_string(i) + ".TXT"] = vel::test::text_bytes(3000 + 700 * i, dir * 7 + i);
    // Packs to more than the limit lets one file grow to.
    t.files["C/BIG.TXT"] = vel::test::mixed_bytes(400000, 5);
    struct Result {
        int status;
        std::string log;
        Tree after;
    };
    auto run = [&](const char* threads) {
        TempDir d, logs;
        lay_out(d.path(), t);
        ThreadsSetting setting(threads);
        vel::test::Child child = vel::test::start_vel({"p", "-r", "*.*"}, d.path(), logs.file("log"), [] {
            struct rlimit lim {60000, 60000};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        });
        const int status = vel::test::wait_child(child);
        // A temporary's name ends in a suffix of its own in every run.
        const std::string log = std::regex_replace(vel::test::log_of(child), std::regex(R"(\$\$\$\.[0-9a-z]{6})"), "$$$$$$.*");
        Result r{status, log, tree_of(d.path())};
        EXPECT_TRUE(temps_below(d.path()).empty()) << threads;
        return r;
    };
    const Result serial = run("1");
    const Result ahead = run("4");
    ASSERT_TRUE(WIFEXITED(serial.status));
    EXPECT_EQ(WEXITSTATUS(serial.status), 1) << serial.log;
    EXPECT_NE(serial.log.find("Can't Write"), std::string::npos) << serial.log;
    ASSERT_TRUE(WIFEXITED(ahead.status));
    EXPECT_EQ(WEXITSTATUS(ahead.status), WEXITSTATUS(serial.status));
    EXPECT_EQ(ahead.log, serial.log);
    EXPECT_TRUE(ahead.after == serial.after);
    EXPECT_EQ(ahead.after.files.at("C/BIG.TXT"), t.files.at("C/BIG.TXT"));
    EXPECT_EQ(ahead.after.files.at("F/T0.TXT"), t.files.at("F/T0.TXT"));
}

// The file set read ahead in memory: names in order, the notices held back
// to their place, files above the size limit left to the run.
TEST(FilesAhead, ReadsTheFileSetAheadAndLeavesLargeFilesToTheRun) {
    TempDir d;
    Tree t;
    t.files["A1.TXT"] = vel::test::text_bytes(900, 1);
    t.files["A2.TXT"] = vel::test::text_bytes(5000, 2);
    t.files["A3.TXT"] = vel::test::text_bytes(800, 3);
    lay_out(d.path(), t);
    vel::RunSettings s;
    s.command = vel::CMD_PACK;
    vel::HostNames names;
    vel::FileSet files(names);
    files.reset({d.path() + "/A*.TXT", d.path() + "/NONE.X", d.path() + "/A1.TXT"}, true, true);
    std::vector<std::string> seen;
    std::vector<bool> worked;
    std::vector<std::string> notices;  // what each call of next() printed
    {
        vel::FilesAhead ahead(files, names, vel::file_job(s), 3, nullptr, vel::AheadLimits{1000, 1u << 20});
        std::string path;
        for (;;) {
            ::testing::internal::CaptureStderr();
            const bool more = ahead.next(path);
            notices.push_back(::testing::internal::GetCapturedStderr());
            if (!more) break;
            seen.push_back(path.substr(path.rfind('/') + 1));
            const std::optional<vel::FileWork> w = ahead.work();
            worked.push_back(w.has_value());
            if (!w) continue;
            EXPECT_EQ(Bytes(w->input.begin(), w->input.end()), t.files.at(seen.back()));
            EXPECT_EQ(w->worked.status, vel::ST_OK);
        }
    }
    // The missing name's notice comes with the call that passes it, as serially.
    ASSERT_EQ(notices.size(), 5u);
    for (std::size_t i : {0u, 1u, 2u, 4u}) EXPECT_EQ(notices[i], "") << i;
    EXPECT_EQ(notices[3].rfind("Can't Find: ", 0), 0u) << notices[3];
    EXPECT_EQ(seen, (std::vector<std::string>{"A1.TXT", "A2.TXT", "A3.TXT", "A1.TXT"}));
    EXPECT_EQ(worked, (std::vector<bool>{true, false, true, true}));
}

TEST(FilesAhead, WorkersComeFromTheSettingOrTheProcessors) {
    struct Case {
        const char* env;
        unsigned processors;
        unsigned workers;
    };
    const Case cases[] = {
        {nullptr, 16, 8}, {nullptr, 3, 3}, {nullptr, 1, 0}, {"1", 16, 0}, {"0", 16, 0},  {"4", 2, 4},
        {"12", 2, 12},    {"", 4, 4},      {"x", 4, 4},     {"3x", 4, 4}, {"-2", 4, 4}, {"99999", 4, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vel::worker_count(c.env, c.processors), c.workers) << (c.env ? c.env : "(unset)") << " " << c.processors;
}

}  // namespace

namespace {

TEST(FilesAhead, RunsThatWorkingAheadCouldChangeStaySerial) {
    ThreadsSetting setting("4");
    struct Case {
        const char* what;
        void (*set)(vel::RunSettings&);
        std::vector<std::string> args;
        unsigned workers;
    };
    const Case cases[] = {
        {"plain p", [](vel::RunSettings&) {}, {"*.*"}, 4},
        {"v with a target", [](vel::RunSettings& s) { s.command = vel::CMD_VERIFY; s.target_dir = "OUT\\"; }, {"*.*"}, 4},
        {"a list file first", [](vel::RunSettings&) {}, {"@LIST", "*.*"}, 4},
        {"a key", [](vel::RunSettings& s) { s.key = 0x1234; }, {"*.*"}, 4},
        {"size report", [](vel::RunSettings& s) { s.size_report = 1; }, {"*.*"}, 0},
        {"p with a target", [](vel::RunSettings& s) { s.target_dir = "OUT\\"; }, {"*.*"}, 0},
        {"u with a target", [](vel::RunSettings& s) { s.command = vel::CMD_UNPACK; s.target_dir = "OUT\\"; }, {"*.*"}, 0},
        {"Amiga on a terminal", [](vel::RunSettings& s) { s.file_type = vel::TYPE_AMIGA; s.show_progress = true; }, {"*.*"}, 0},
        {"a list file later", [](vel::RunSettings&) {}, {"*.*", "@LIST"}, 0},
    };
    for (const Case& c : cases) {
        vel::RunSettings s;
        s.command = vel::CMD_PACK;
        c.set(s);
        EXPECT_EQ(vel::ahead_workers(s, c.args), c.workers) << c.what;
    }
}

}  // namespace
