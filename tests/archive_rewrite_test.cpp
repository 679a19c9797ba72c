// Add, create and delete write the changed archive beside the old one and
// rename it into place. Here: the bytes are those of the in-place procedure
// (cutting each replaced or deleted block out of the file as it goes and
// resizing the directory region, run here in-process step by step), and a
// run stopped at any moment (killed, or out of disk space) leaves the old
// archive or the new one, whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>

#include "archive/archive_format.hpp"
#include "cli/codec_settings.hpp"
#include "archive/archive_select.hpp"
#include "archive_fixtures.hpp"
#include "cli/command_line.hpp"
#include "cli/messages.hpp"
#include "codec/block_packer.hpp"
#include "codec/memory_codec.hpp"
#include "codec/packed_format.hpp"
#include "fileset/file_set.hpp"
#include "cli/run_outputs.hpp"
#include "io/output_paths.hpp"
#include "io/path_parts.hpp"
#include "io/stream_helpers.hpp"
#include "support/capture_stdout.hpp"
#include "support/pack_corpus.hpp"
#include "support/inplace_archive.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using namespace vel;
using namespace vel::test;
using Bytes = std::vector<unsigned char>;

namespace {

// ---- The in-place procedure ----------------------------------------------------------

void start_run(const std::vector<std::string>& args, std::unique_ptr<FileSet>& files) {
    // The state of a run is global to the process. A vel process starts with it fresh, but here
    // many runs share one process, so what the last one left must be cleared first.
    reset_run_state();
    reset_slots();
    reset_directory_shown();
    reset_output_paths();
    std::vector<std::string> argv = {"vel"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Fills settings, which the next line reads, so it must come before the file set is made.
    parse_command_line(argv);
    files = std::make_unique<FileSet>(run_names(), FileSetOptions{settings.recurse, settings.archive_name});
    files->reset(file_arguments(), true, true);
}

// Works in two passes over the same names. The first enters them all in the directory and writes
// it at its final size; the second appends the blocks. Were the two mixed, a growing directory
// would move blocks whose offsets had already been set.
void inplace_add_create(FileSet& files) {
    bool create = settings.command == CMD_CREATE;
    slots.temp1_path = work_path(settings.work_dir, kTemp1Name);
    StreamPtr s = try_open_stream(run_names(), settings.archive_name, "r+b");
    if (create) {
        std::uint32_t start = 0;
        // 0x4D5A is "MZ": a program is kept and the archive starts at its end, at 7 for the
        // seven-byte PROG.EXE below. Anything else is emptied by opening it again with "w+b".
        if (s && read_word_be(*s) == 0x4D5A) {
            start = file_length(*s);
        } else {
            if (s) s->close();
            s = open_stream(run_names(), settings.archive_name, "w+b");
        }
        s->seek(start, SeekFrom::start);
        // An empty directory: its size of 12 at byte 4, then the root node at byte 8 with next
        // offset 12, an empty path and no entries. The archive start follows as the trailer, 16
        // bytes in all.
        const std::uint8_t empty[12] = {'Q', 'Z', 'V', 'A', 0, 12, 0x03, 0xC0, 0, 12, 0, 0};
        write_block(empty, 12, *s);
        write_long_be(start, *s);
    }
    ASSERT_TRUE(s);
    ArchiveState arc;
    arc.name = settings.archive_name;
    arc.stream = s;
    load_directory(arc, true);
    // The names this run has already entered. Such an entry has no block yet, so when its name
    // comes again there is nothing to cut out; only an entry from before the run loses its old
    // block.
    std::unordered_set<std::string> mine;
    std::uint32_t entered = 0;
    bool full = false;
    std::string path;
    while (files.next(path)) {
        std::string dir = directory_part(path), name = name_part(path);
        DirPos node = find_node(arc, dir);
        if (node == kNone) node = append_node(arc, dir);
        DirPos entry = find_entry(arc, name, node);
        // A zero byte cannot occur in a path, so two different pairs of directory and name never
        // give the same key.
        std::string key = std::string(drop_drive(dir)) + '\0' + name;
        if (entry == kNone)
            insert_entry(arc, name, node);
        else if (!mine.count(key))
            inplace_remove_block(arc, entry);
        mine.insert(key);
        // Counts repeated names too, because the second pass draws exactly this many from the file
        // set, and it stops where a full directory stopped this one.
        ++entered;
        if (directory_size(arc) >= kDirFullSize) {
            full = true;
            break;
        }
    }
    // Nothing matched: an archive being added to keeps its bytes, and a created one is already
    // complete as an empty archive.
    if (entered == 0) {
        close_slot(arc.stream);
        return;
    }
    inplace_write_directory(arc);
    load_directory(arc, false);
    // Back to the first name, so that the second pass meets the same files in the same order.
    files.reset(false, true);
    slots.temp1_stream = open_stream(run_names(), slots.temp1_path, "w+b");
    slots.archive_stream = arc.stream;
    slots.dest_stream = slots.archive_stream;
    for (std::uint32_t i = 0; i < entered; ++i) {
        ASSERT_TRUE(files.next(slots.source_path));
        slots.source_stream = open_stream(run_names(), slots.source_path, "r+b");
        Stream& src = *slots.source_stream;
        Stream& arc_file = *arc.stream;
        DirPos entry = find_entry(arc, name_part(slots.source_path), find_node(arc, directory_part(slots.source_path)));
        // The new block overwrites the four-byte trailer, which is written again after it. In a
        // new archive behind a seven-byte program the file is 7 + 12 + 4 = 23 bytes long and the
        // first block goes to 19.
        std::uint32_t position = file_length(arc_file) - 4;
        // A file named twice gets two blocks. The entry ends up pointing at the second, and the
        // first stays in the file unused.
        set_entry_offset(arc, entry, position);
        std::uint32_t length = file_length(src);
        arc_file.seek(position, SeekFrom::start);
        bool packed = false;
        // Files of up to 18 bytes, method 0 and files that already begin with the magic go
        // straight to the stored branch.
        if (length > 18 && settings.method != 0 && !has_magic(peek_long_be(src))) {
            totals.packed_len =
                pack_block(src, arc_file, *slots.temp1_stream, length, length, pack_params(settings)).packed_size;
            // A packed block must be smaller than the file to be kept. At equal length or more the
            // position goes back and the stored form is written over the attempt.
            packed = totals.packed_len < length;
            if (!packed) arc_file.seek(position, SeekFrom::start);
        }
        if (!packed) {
            // Packing has read through the source, so the copy must start again from its
            // beginning.
            src.seek(0, SeekFrom::start);
            // A block that is already packed or stored goes in as it is. Any other file gets an
            // eight-byte header of magic and length, so 17 bytes take 25. Below 18 bytes the magic
            // does not count, and the header is added in any case.
            if (!(length >= 18 && has_magic(peek_long_be(src)))) {
                write_long_be(kMagicLong, arc_file);
                write_long_be(length, arc_file);
            }
            copy_region(src, arc_file, length);
        }
        // Put back after every block, since the next round again takes the last four bytes for the
        // trailer.
        write_long_be(arc.archive_start, arc_file);
        close_slot(slots.source_stream);
    }
    (void)full;
    close_slot(slots.temp1_stream);
    delete_file(run_names(), slots.temp1_path);
    // The directory written before the blocks had no offsets for them yet. Its size has not
    // changed since, so this write leaves the blocks where they are.
    inplace_write_directory(arc);
    slots.dest_stream.reset();
    slots.archive_stream.reset();
    close_slot(arc.stream);
}

void inplace_delete(FileSet& files) {
    ArchiveState arc;
    arc.name = settings.archive_name;
    arc.stream = open_stream(run_names(), settings.archive_name, "r+b");
    load_directory(arc, false);
    files.reset(false, false);
    MemberSelection selection(arc, files);
    DirPos node, entry;
    std::string full;
    while (selection.next(node, entry, full)) {
        // The block goes first, because the entry is what leads to it.
        inplace_remove_block(arc, entry);
        remove_entry(arc, entry);
        // The entries are removed while the selection walks over them, so it is told of each
        // removal to keep its place.
        selection.entry_removed(entry);
        // The root node stays even when empty, so a directory always has at least one node.
        if (node != kRootNode && node_is_empty(arc, node)) {
            remove_node(arc, node);
            selection.node_removed(node);
        }
    }
    inplace_write_directory(arc);
    slots.archive_stream.reset();
    close_slot(arc.stream);
}

// Runs the in-place procedure of the command in the directory.
void run_inplace(const std::string& dir, const std::vector<std::string>& args) {
    // The working directory belongs to the whole process. Fatal errors are caught inside the
    // capture, so the lines that restore it are reached after a failed command too.
    fs::path was = fs::current_path();
    fs::current_path(dir);
    capture_stdout([&] {
        try {
            std::unique_ptr<FileSet> files;
            start_run(args, files);
            if (settings.command == CMD_DELETE)
                inplace_delete(*files);
            else
                inplace_add_create(*files);
        } catch (const FatalError& e) {
            ADD_FAILURE() << "in place: " << error_message(e.code) << ": " << e.name;
        }
    });
    reset_slots();
    fs::current_path(was);
}

// ---- Trees --------------------------------------------------------------------------

Bytes words(std::size_t n, std::mt19937& rng) { return text_bytes(n, static_cast<std::uint32_t>(rng())); }

// A file of one of the kinds the add command treats apart.
Bytes some_file(std::mt19937& rng) {
    // One file in six is tiny, one random, one already packed; the other half is text that packs
    // well.
    switch (rng() % 6) {
        // 0 to 18 bytes, which covers the empty file and the largest size that is stored without
        // an attempt to pack.
        case 0: return Bytes(rng() % 19, 'q');  // too small to pack
        case 1: {
            // Drawn in a statement of its own: the order in which arguments are evaluated is not
            // fixed, so two draws in one call could give other files with another compiler.
            const std::size_t n = 200 + rng() % 3000;
            return random_bytes(n, static_cast<std::uint32_t>(rng()));  // does not shrink
        }
        case 2: {
            Bytes plain = words(300 + rng() % 3000, rng);
            auto packed = pack_memory(std::vector<std::uint8_t>(plain.begin(), plain.end()), PackParams::for_method(2));
            return Bytes(packed.block.begin(), packed.block.end());  // packed already
        }
        default: return words(100 + rng() % 20000, rng);
    }
}

void put(const std::string& root, const std::string& name, const Bytes& b) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    write_file(root + "/" + name, b);
}

TEST(ArchiveRewrite, EveryCommandGivesTheBytesOfTheInPlaceProcedure) {
    TempDir a, b;  // a: the binary; b: in place
    // A fixed seed, so a failure comes back with the same tree.
    std::mt19937 rng(11);
    const char* dirs[] = {"", "SRC/", "SRC/SUB/", "DOC/", "LIB/"};
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        std::string name = std::string(dirs[rng() % 5]) + "F" + std::to_string(i) + (i % 3 ? ".C" : ".TXT");
        names.push_back(name);
        // Made once and written to both trees; a second call would draw different bytes.
        Bytes content = some_file(rng);
        put(a.path(), name, content);
        put(b.path(), name, content);
    }
    Bytes program = {'M', 'Z', 1, 2, 3, 4, 5};
    put(a.path(), "PROG.EXE", program);
    put(b.path(), "PROG.EXE", program);

    // A failed ASSERT in here leaves only the lambda, so the steps after it still run and may fail
    // as a consequence.
    auto step = [&](const std::vector<std::string>& args) {
        RunResult r = run_vel(args, a.path());
        ASSERT_EQ(r.exit_code, 0) << r.out;
        run_inplace(b.path(), args);
        // The name as the in-process run parsed it, with its extension, which is why it is read
        // after run_inplace.
        std::string arc = settings.archive_name;
        ASSERT_EQ(read_file(a.file(arc)), read_file(b.file(arc))) << args[0] << " " << args[1];
        // And what it made is whole: every member lists as intact.
        RunResult l = run_vel({"l", arc}, a.path());
        // Members packed with a key are "KEY REQUIRED" to a list without it.
        bool keyed = l.out.find("[KEY REQUIRED]") != std::string::npos;
        EXPECT_EQ(l.exit_code, keyed ? 2 : 0) << l.out;
        EXPECT_EQ(l.out.find("ERROR"), std::string::npos) << l.out;
    };
    step({"c", "ARC", "-r", "*.*"});
    step({"c", "PROG.EXE", "-m2", "SRC\\*.*", "DOC\\*.*"});

    // Change some files, add new ones under new directories, name one twice.
    std::string list;
    // The picks may repeat. The file then holds the later content, and its name is in the list
    // twice.
    for (int i = 0; i < 12; ++i) {
        const std::string& name = names[rng() % names.size()];
        Bytes content = some_file(rng);
        put(a.path(), name, content);
        put(b.path(), name, content);
        list += name + "\r\n";
    }
    for (int i = 0; i < 4; ++i) {
        // Gives NEW0/N0, NEW1/N1, NEW0/N2 and NEW1/N3, so each new directory is met again after
        // another one came between.
        std::string name = "NEW" + std::to_string(i % 2) + "/N" + std::to_string(i) + ".DAT";
        Bytes content = some_file(rng);
        put(a.path(), name, content);
        put(b.path(), name, content);
        list += name + "\r\n";
    }
    list += names[0] + "\r\n";
    put(a.path(), "LIST", Bytes(list.begin(), list.end()));
    put(b.path(), "LIST", Bytes(list.begin(), list.end()));
    step({"a", "ARC", "@LIST"});
    step({"a", "PROG.EXE", "-m0", "@LIST"});
    step({"a", "ARC", "-k0x1234", "SRC\\*.C"});

    step({"d", "ARC", "SRC\\*.C", "NEW1\\*.*", "*.TXT"});
    step({"d", "PROG.EXE", "-r", "*.C"});
    step({"d", "ARC", "-r", "*.*"});
    // The empty directory; the data area keeps the first copy of the file
    // that was named twice, which no entry refers to.
    Bytes last = read_file(a.file("ARC.QZV"));
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 12), (Bytes{'Q', 'Z', 'V', 'A', 0, 12, 0x03, 0xC0, 0, 12, 0, 0}));
    // Directory and trailer alone make 12 + 4 = 16 bytes; anything more is data left behind.
    EXPECT_GT(last.size(), 16u);
}

// ---- Stopped runs ---------------------------------------------------------------------

struct Stopped {
    // The defaults mean "did not end this way": after a normal exit signal stays 0, after a kill
    // exit_code stays -1.
    int exit_code = -1;
    int signal = 0;
};

// Runs vel in the directory with a limit on the size of the files it writes
// (0: none), killed after the delay (negative: never).
Stopped run_limited(const std::vector<std::string>& args, const std::string& cwd, rlim_t file_limit,
                    std::chrono::microseconds kill_after) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (file_limit != 0) {
            // An ignored signal stays ignored across execv, and so does the limit set below, so
            // both reach vel although they are set before it starts.
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
            // The limit holds for each file by itself, not for the sum of what a run writes.
            rlimit rl{file_limit, file_limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<std::string> copy = {VEL_BINARY};
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // execv wants writable pointers and a null at the end. They point into copy, which has to
        // live until the call.
        for (auto& s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit ends the child without running the exit handlers
        // and buffers it inherited from the test.
        _exit(127);
    }
    if (kill_after.count() >= 0) {
        std::this_thread::sleep_for(kill_after);
        // A child that has already ended keeps its process number until waitpid below, so a late
        // kill cannot hit another process.
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Stopped s;
    if (WIFEXITED(status)) s.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

bool is_temporary(const fs::path& p) {
    std::string name = p.filename().string();
    // rfind with position 0 looks only at the start of the name, so this tests for a prefix.
    return name.rfind("QZVTEMP", 0) == 0 || name.rfind(".QZVTEMP", 0) == 0;
}

// The files of the tree below the directory with their bytes (the archive
// and the program's temporaries left out).
std::map<std::string, Bytes> tree_files(const std::string& dir) {
    // Keyed by the path relative to dir and sorted, so two snapshots compare equal whatever order
    // the file system lists them in.
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "ARC.QZV" && !is_temporary(e.path()))
            out[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
    return out;
}

// The names of the program's temporaries left in the tree.
std::vector<std::string> temporaries_left(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (is_temporary(e.path())) out.push_back(e.path().filename().string());
    return out;
}

// The tree and the archive differ on purpose: SetUp archives 40 files in four directories, then
// rewrites every third one, 14 in all. An add therefore has something to replace and an extraction
// something to overwrite, and the tests can tell old content from new.
class StoppedRuns : public ::testing::Test {
protected:
    TempDir dir;
    Bytes old_archive;
    std::map<std::string, Bytes> archived;  // the files as the archive holds them
    void SetUp() override {
        std::mt19937 rng(5);
        for (int i = 0; i < 40; ++i) put(dir.path(), "D" + std::to_string(i % 4) + "/F" + std::to_string(i), words(25000, rng));
        RunResult r = run_vel({"c", "ARC", "-r", "*.*"}, dir.path());
        ASSERT_EQ(r.exit_code, 0);
        old_archive = read_file(dir.file("ARC.QZV"));
        // Must be taken before the loop below changes the files, since it stands for what the
        // archive holds.
        archived = tree_files(dir.path());
        for (int i = 0; i < 40; i += 3) put(dir.path(), "D" + std::to_string(i % 4) + "/F" + std::to_string(i), words(20000, rng));
    }
    // After an extraction that was killed: every file holds what it held
    // before or what the archive holds, whole. (A kill cannot be caught: the
    // temporary being written stays, under a name no run takes as a source.)
    void expect_extracted_or_before(const std::map<std::string, Bytes>& before, const std::string& when) {
        auto now = tree_files(dir.path());
        // No file may vanish or appear; a temporary left by the kill is not counted by tree_files.
        EXPECT_EQ(now.size(), before.size()) << when;
        for (const auto& [name, bytes] : now) {
            bool as_before = before.count(name) && before.at(name) == bytes;
            bool as_archived = archived.count(name) && archived.at(name) == bytes;
            EXPECT_TRUE(as_before || as_archived) << name << " " << when;
        }
    }
    // What the command makes when it runs to its end, on a copy.
    Bytes finished(const std::vector<std::string>& args) {
        // Works on a copy because dir must keep the old archive for the stopped runs that follow.
        TempDir copy;
        fs::copy(dir.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        EXPECT_EQ(run_vel(args, copy.path()).exit_code, 0);
        return read_file(copy.file("ARC.QZV"));
    }
    void expect_whole(const Bytes& new_archive, const std::string& when) {
        Bytes now = read_file(dir.file("ARC.QZV"));
        EXPECT_TRUE(now == old_archive || now == new_archive) << when;
        // Besides the comparison, the archive must still read: l has to go through it without an
        // error.
        RunResult l = run_vel({"l", "ARC"}, dir.path());
        EXPECT_EQ(l.exit_code, 0) << when << l.out;
        EXPECT_EQ(l.out.find("ERROR"), std::string::npos) << when;
    }
    // Enough between runs of add and delete, which change the archive and not the source files.
    void restore() { write_file(dir.file("ARC.QZV"), old_archive); }
};

TEST_F(StoppedRuns, AFullDiskLeavesTheOldArchive) {
    // One command that replaces members and one that only removes them, as both write a new
    // archive.
    for (auto args : std::vector<std::vector<std::string>>{{"a", "ARC", "-r", "*.*"}, {"d", "ARC", "D1\\*.*"}}) {
        Bytes new_archive = finished(args);
        // Were the two equal, the checks below could not tell a stopped run from a finished one.
        ASSERT_NE(new_archive, old_archive);
        // From a single byte up to one byte too few. The new archive is written whole, so even the
        // last limit must stop it.
        for (rlim_t limit : {rlim_t(1), rlim_t(5000), rlim_t(new_archive.size() / 2), rlim_t(new_archive.size() - 1)}) {
            std::string when = args[0] + " limited to " + std::to_string(limit);
            Stopped s = run_limited(args, dir.path(), limit, std::chrono::microseconds(-1));
            EXPECT_EQ(s.exit_code, 1) << when;
            EXPECT_EQ(read_file(dir.file("ARC.QZV")), old_archive) << when;
            // A failed write, unlike a kill, leaves the program time to remove its own
            // temporaries.
            EXPECT_EQ(temporaries_left(dir.path()), std::vector<std::string>{}) << when;
        }
        // With room enough it goes through.
        Stopped s = run_limited(args, dir.path(), new_archive.size() + 4096, std::chrono::microseconds(-1));
        EXPECT_EQ(s.exit_code, 0);
        EXPECT_EQ(read_file(dir.file("ARC.QZV")), new_archive);
        restore();
    }
}

TEST_F(StoppedRuns, AKillAtAnyMomentLeavesAWholeArchive) {
    std::vector<std::string> args = {"a", "ARC", "-r", "*.*"};
    Bytes new_archive = finished(args);
    // Times one full run, so that the kills can be spread over its length on any machine.
    auto t0 = std::chrono::steady_clock::now();
    run_limited(args, dir.path(), 0, std::chrono::microseconds(-1));
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(read_file(dir.file("ARC.QZV")), new_archive);
    restore();
    for (int i = 0; i <= 12; ++i) {
        // Thirteen moments from 0 to the full time: a run of 120000 us is killed at 0, 10000,
        // 20000 and so on. The last may come after the run has finished, which is why the new
        // archive is accepted too.
        auto delay = took * i / 12;
        run_limited(args, dir.path(), 0, delay);
        expect_whole(new_archive, "killed after " + std::to_string(delay.count()) + " us");
        restore();
    }
}

TEST_F(StoppedRuns, ExtractionOnAFullDiskKeepsEveryFileItReplaces) {
    auto before = tree_files(dir.path());
    for (rlim_t limit : {rlim_t(1), rlim_t(4096), rlim_t(15000)}) {
        std::string when = "x limited to " + std::to_string(limit);
        Stopped s = run_limited({"x", "ARC"}, dir.path(), limit, std::chrono::microseconds(-1));
        EXPECT_EQ(s.exit_code, 1) << when;
        // Nothing that stood there was touched: each member was bigger than
        // the limit.
        EXPECT_EQ(tree_files(dir.path()), before) << when;
        EXPECT_EQ(temporaries_left(dir.path()), std::vector<std::string>{}) << when;
    }
    Stopped s = run_limited({"x", "ARC"}, dir.path(), 0, std::chrono::microseconds(-1));
    EXPECT_EQ(s.exit_code, 0);
    // Without a limit the 14 changed files are back to what was archived, which shows that the
    // limited runs had something to overwrite.
    EXPECT_EQ(tree_files(dir.path()), archived);
}

TEST_F(StoppedRuns, AKilledExtractionLeavesEachFileWhole) {
    auto before = tree_files(dir.path());
    auto t0 = std::chrono::steady_clock::now();
    run_limited({"x", "ARC"}, dir.path(), 0, std::chrono::microseconds(-1));
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(tree_files(dir.path()), archived);
    for (int i = 0; i <= 12; ++i) {
        // The round before may have replaced some files, so all are put back; otherwise later
        // rounds would find little left to change.
        for (const auto& [name, bytes] : before) write_file(dir.file(name), bytes);
        auto delay = took * i / 12;
        run_limited({"x", "ARC"}, dir.path(), 0, delay);
        // A mixture is fine here: some files may be replaced and others not, as long as none is
        // cut short.
        expect_extracted_or_before(before, "killed after " + std::to_string(delay.count()) + " us");
    }
}

}  // namespace
