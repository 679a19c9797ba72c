// The p, u and v commands end to end: the real binary in temporary trees,
// its whole output (elapsed time masked) and the files it leaves behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "codec/memory_codec.hpp"
#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using vel::test::kBanner;
using vel::test::mask_elapsed;
using vel::test::read_file;
using vel::test::run_vel;
using vel::test::TempDir;
using vel::test::write_file;
using Bytes = std::vector<unsigned char>;

namespace {

using vel::test::random_bytes;
using vel::test::text_bytes;

// What a file line looks like.
std::string line(const std::string& name, unsigned long unpacked, unsigned long packed, const char* ratio,
                 const std::string& status = "") {
    char buf[256];
    // The leading \r lets the finished line overwrite the bare name printed before it. Names are
    // padded or cut to exactly 20 columns and sizes are right-aligned in 8, so line("SMALL.TXT",
    // 10, 18, " 0.00%", "STORING") holds "[      10] [      18] [ 0.00%] [STORING]". The ratio
    // arrives as finished text with its own padding.
    std::snprintf(buf, sizeof buf, "\r%-20.20s [%8lu] [%8lu] [%s]", name.c_str(), unpacked, packed, ratio);
    std::string s = buf;
    // The status is appended outside the buffer. Without one the line ends right after the ratio,
    // so searching for such a line also proves that no status was printed.
    if (!status.empty()) s += " [" + status + "]";
    return s + "\n";
}

std::string totals(unsigned count, unsigned long unpacked, unsigned long packed, const char* ratio) {
    char buf[256];
    // The [T] matches only output that has gone through mask_elapsed. The count is four columns
    // wide, which is why later tests look for "\n   6 file(s)" with three spaces.
    std::snprintf(buf, sizeof buf, "\n%4u file(s)         [%8lu] [%8lu] [%s] [T]\n", count, unpacked, packed, ratio);
    return buf;
}

// The block a file packs to, as the library makes it.
Bytes packed_form(const Bytes& plain, int method = 1) {
    // No key is set here, so the result can be compared only with what keyless runs write. Tests
    // that call this twice for the same text also rely on the packer giving identical bytes each
    // time.
    auto r = vel::pack_memory(std::vector<std::uint8_t>(plain.begin(), plain.end()), vel::PackParams::for_method(method));
    return Bytes(r.block.begin(), r.block.end());
}

Bytes unpacked_form(const Bytes& packed) {
    auto r = vel::unpack_memory(std::vector<std::uint8_t>(packed.begin(), packed.end()), vel::UnpackParams{});
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a bad
    // status the output is still returned, and the caller's own comparison runs as well.
    EXPECT_EQ(r.status, 0);
    return Bytes(r.output.begin(), r.output.end());
}

// Lists one level only, with subdirectories counted as names. Tests compare the whole list, so a
// leftover temporary or a second spelling of a file fails them.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets callers compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// The steps share one directory and build on each other: a run without -s must leave the file
// untouched, since the -s run after it starts from the same bytes.
TEST(PackCommand, TooSmallStoredEmptyAndRandom) {
    TempDir d;
    write_file(d.file("SMALL.TXT"), Bytes(10, 'x'));
    auto r = run_vel({"p", "SMALL.TXT"}, d.path());
    EXPECT_EQ(r.exit_code, 0);
    // The name appears twice: first alone while the file is being worked on, then inside the line
    // that starts with \r. Comparing the full output also fixes the blank lines and the order of
    // the parts.
    EXPECT_EQ(mask_elapsed(r.out), std::string(kBanner) + "PACKING DATA FILE(S)\n\nSMALL.TXT " +
                                       line("SMALL.TXT", 10, 10, " 0.00%", "CAN'T PACK") + totals(1, 10, 10, " 0.00%"));
    EXPECT_EQ(read_file(d.file("SMALL.TXT")), Bytes(10, 'x'));

    // With -s the stored form replaces it: magic, method 0, length, bytes.
    r = run_vel({"p", "-s", "SMALL.TXT"}, d.path());
    // 18 is the 8-byte header plus the 10 bytes of data. The ratio stays at 0.00% although the
    // file has grown.
    EXPECT_EQ(mask_elapsed(r.out), std::string(kBanner) + "PACKING DATA FILE(S)\n\nSMALL.TXT " +
                                       line("SMALL.TXT", 10, 18, " 0.00%", "STORING") + totals(1, 10, 18, " 0.00%"));
    // The length takes the last four header bytes, most significant first, so 10 is written as 0,
    // 0, 0, 10.
    Bytes stored = {'Q', 'Z', 'V', 0, 0, 0, 0, 10};
    stored.insert(stored.end(), 10, 'x');
    EXPECT_EQ(read_file(d.file("SMALL.TXT")), stored);
    // The stored file is packed already now.
    r = run_vel({"p", "SMALL.TXT"}, d.path());
    // A stored block gets CAN'T PACK, while a block made by packed_form gets ALREADY PACKED in a
    // later test. The size staying at 18 shows that no second header was put in front of the
    // first.
    EXPECT_NE(r.out.find(line("SMALL.TXT", 18, 18, " 0.00%", "CAN'T PACK")), std::string::npos) << r.out;

    write_file(d.file("EMPTY"), Bytes{});
    r = run_vel({"p", "-s", "EMPTY"}, d.path());
    EXPECT_NE(r.out.find(line("EMPTY", 0, 8, " 0.00%", "STORING")), std::string::npos) << r.out;
    // An empty file becomes a bare header with length 0. The extra parentheses keep the
    // preprocessor from splitting the braced list at its commas into several macro arguments.
    EXPECT_EQ(read_file(d.file("EMPTY")), (Bytes{'Q', 'Z', 'V', 0, 0, 0, 0, 0}));

    Bytes noise = random_bytes(5000, 2);
    write_file(d.file("NOISE.BIN"), noise);
    r = run_vel({"p", "NOISE.BIN"}, d.path());
    EXPECT_NE(r.out.find(line("NOISE.BIN", 5000, 5000, " 0.00%", "CAN'T PACK")), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d.file("NOISE.BIN")), noise);
    r = run_vel({"p", "-s", "NOISE.BIN"}, d.path());
    EXPECT_NE(r.out.find(line("NOISE.BIN", 5000, 5008, " 0.00%", "STORING")), std::string::npos) << r.out;
    // Reading the stored noise back through the library shows that the header written by the
    // command is one the codec accepts, not just one of the right size.
    EXPECT_EQ(unpacked_form(read_file(d.file("NOISE.BIN"))), noise);
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"EMPTY", "NOISE.BIN", "SMALL.TXT"}))
        << "no temporary is left behind";
}

TEST(PackCommand, PacksUnpacksAndVerifiesInPlace) {
    TempDir d;
    Bytes text = text_bytes(20000, 1);
    write_file(d.file("GAME.DAT"), text);
    // Computed with method 1, so the comparison below also fixes what the command does when no
    // method is given.
    Bytes expect = packed_form(text);
    auto r = run_vel({"p", "GAME.DAT"}, d.path());
    EXPECT_EQ(r.exit_code, 0);
    Bytes packed = read_file(d.file("GAME.DAT"));
    EXPECT_EQ(packed, expect) << "the command writes what the codec writes";
    EXPECT_LT(packed.size(), text.size());

    r = run_vel({"v", "GAME.DAT"}, d.path());
    EXPECT_NE(r.out.find("VERIFYING DATA FILE(S)\n\nGAME.DAT "), std::string::npos);
    EXPECT_NE(r.out.find(" [OK]\n"), std::string::npos) << r.out;
    // The unpack step that follows needs the file still packed, so this check also guards its
    // starting point.
    EXPECT_EQ(read_file(d.file("GAME.DAT")), packed) << "verify changes nothing";

    r = run_vel({"u", "GAME.DAT"}, d.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(d.file("GAME.DAT")), text);
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"GAME.DAT"});
}

TEST(PackCommand, AlreadyPackedAndTargetDirectory) {
    TempDir d;
    Bytes text = text_bytes(3000, 1);
    Bytes packed = packed_form(text);
    write_file(d.file("P.QZ"), packed);
    write_file(d.file("T.TXT"), text);
    write_file(d.file("R.BIN"), random_bytes(700, 2));
    auto r = run_vel({"p", "P.QZ"}, d.path());
    // Packed in place, the block keeps its size, which fills both columns, and carries a status.
    // The same file copied to a target directory below prints no status at all.
    EXPECT_NE(r.out.find(line("P.QZ", packed.size(), packed.size(), " 0.00%", "ALREADY PACKED")), std::string::npos)
        << r.out;

    // Into a target directory: packed, copied as it is, or copied though it
    // could not be packed; the sources stay as they were.
    r = run_vel({"p", "-tout\\sub", "*.*"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(d.file("T.TXT")), text);
    // The target directory is made as typed.
    EXPECT_EQ(read_file(d.file("out/sub/P.QZ")), packed);
    // Noise that cannot be packed still reaches the target directory unchanged, even without -s,
    // so the target ends up with a counterpart for each of the three sources.
    EXPECT_EQ(read_file(d.file("out/sub/R.BIN")), read_file(d.file("R.BIN")));
    EXPECT_EQ(read_file(d.file("out/sub/T.TXT")), packed_form(text));
    EXPECT_NE(r.out.find(line("P.QZ", packed.size(), packed.size(), " 0.00%")), std::string::npos) << r.out;

    // A second run with -u finds everything up to date, the directory
    // spelled in another case.
    r = run_vel({"p", "-u", "-tOUT\\SUB", "T.TXT"}, d.path());
    // If the other spelling were taken for a new directory, there would be no earlier output to
    // compare with and T.TXT would be packed again instead of skipped.
    EXPECT_NE(r.out.find("[NOT UPDATED]"), std::string::npos) << r.out;
}

TEST(PackCommand, WildcardsDoNotRepackTheRunsOwnOutputs) {
    TempDir d;
    for (int i = 0; i < 6; ++i) write_file(d.file("F" + std::to_string(i) + ".TXT"), text_bytes(4000, i));
    // Packing in place replaces files in the directory the wildcard is matched against. The six
    // names must be handled once each, however the directory changes during the run.
    auto r = run_vel({"p", "*.*"}, d.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(mask_elapsed(r.out).find("\n   6 file(s)"), std::string::npos) << r.out;
    // One unpacking must give the original text. A file packed twice would yield a packed block
    // here instead.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(unpacked_form(read_file(d.file("F" + std::to_string(i) + ".TXT"))), text_bytes(4000, i));
}

TEST(PackCommand, RecursionShowsDirectoriesInPreOrder) {
    TempDir d;
    fs::create_directories(d.file("A/B"));
    fs::create_directories(d.file("C"));
    write_file(d.file("TOP.TXT"), text_bytes(1000, 1));
    write_file(d.file("A/X.TXT"), text_bytes(1000, 2));
    write_file(d.file("A/B/Y.TXT"), text_bytes(1000, 3));
    write_file(d.file("C/Z.TXT"), text_bytes(1000, 4));
    // Verifying writes nothing, so the tree stays as built while the order is checked. The files
    // are plain text, hence the NOT AN QZV status expected at the end.
    auto r = run_vel({"v", "-r", "*.TXT"}, d.path());
    std::string out = mask_elapsed(r.out);
    // Each search text for a subdirectory joins the heading with the first file below it, so a
    // match proves that the heading stands directly above its own file.
    std::size_t top = out.find("TOP.TXT "), a = out.find("Directory: A\\\nA\\X.TXT "),
                b = out.find("Directory: A\\B\\\nA\\B\\Y.TXT "), c = out.find("Directory: C\\\nC\\Z.TXT ");
    // These must stop the test: npos is the largest size_t, so a missing last entry would
    // otherwise pass the "less than" checks below.
    ASSERT_NE(top, std::string::npos) << out;
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    EXPECT_LT(top, a);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(out.find("[NOT AN QZV PACKED FILE]"), std::string::npos);
}

TEST(PackCommand, MissingNamesAndListFiles) {
    TempDir d;
    write_file(d.file("A.C"), text_bytes(500, 1));
    write_file(d.file("B.C"), text_bytes(500, 2));
    // The list has CRLF line ends and an empty line. The \r must not become part of a name and the
    // empty line must not count as one, or further "Can't Find" messages would appear.
    write_file(d.file("LIST"), std::string("A.C\r\n\r\nB.C\r\nNOPE.C\r\n"));
    auto r = run_vel({"v", "@LIST", "GONE.*"}, d.path());
    std::string out = mask_elapsed(r.out);
    EXPECT_NE(out.find("A.C "), std::string::npos) << out;
    EXPECT_NE(out.find("B.C "), std::string::npos) << out;
    // Names from the list are reported before the argument that follows it, and a missing name
    // does not stop the run: A.C and B.C are still counted, giving 2.
    EXPECT_EQ(r.err, "Can't Find: NOPE.C\nCan't Find: GONE.*\n");
    EXPECT_NE(out.find("\n   2 file(s)"), std::string::npos) << out;

    r = run_vel({"v", "@MISSING"}, d.path());
    EXPECT_EQ(r.exit_code, 1);
    // A list file that cannot be opened ends the run, unlike a missing name: the heading is
    // printed, but no totals line follows, and the exit code is 1.
    EXPECT_EQ(r.out, std::string(kBanner) + "VERIFYING DATA FILE(S)\n\n\n");
    EXPECT_EQ(r.err, "Can't Open: MISSING\n");
}

TEST(UnpackCommand, StatusesLeaveThePackedFile) {
    TempDir d;
    write_file(d.file("SHORT"), Bytes(17, 'Q'));
    write_file(d.file("PLAIN.TXT"), text_bytes(1000, 1));
    Bytes packed = packed_form(text_bytes(3000, 1));
    Bytes damaged = packed;
    // XOR with a nonzero value changes the byte whatever it was. The first bytes stay intact, so
    // the file is still recognised as packed and fails on its checksum instead.
    damaged[30] ^= 0x55;
    write_file(d.file("BAD.DAT"), damaged);
    auto r = run_vel({"u", "SHORT", "PLAIN.TXT", "BAD.DAT"}, d.path());
    EXPECT_NE(r.out.find(line("SHORT", 17, 17, " 0.00%", "NOT AN QZV PACKED FILE")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(line("PLAIN.TXT", 1000, 1000, " 0.00%", "NOT AN QZV PACKED FILE")), std::string::npos);
    EXPECT_NE(r.out.find(line("BAD.DAT", damaged.size(), damaged.size(), " 0.00%", "PACKED DATA CRC ERROR")),
              std::string::npos)
        << r.out;
    // A failed unpack must not replace the source with partial output; the name list below also
    // rules out a leftover temporary.
    EXPECT_EQ(read_file(d.file("BAD.DAT")), damaged);
    EXPECT_EQ(read_file(d.file("SHORT")), Bytes(17, 'Q'));
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"BAD.DAT", "PLAIN.TXT", "SHORT"}));
}

TEST(UnpackCommand, KeyedDataFiles) {
    TempDir d;
    Bytes text = text_bytes(5000, 1);
    write_file(d.file("K.DAT"), text);
    auto r = run_vel({"p", "-k0x1234", "K.DAT"}, d.path());
    EXPECT_NE(r.out.find("PACKING DATA FILE(S) USING THE KEY: 0x1234\n\n"), std::string::npos);
    Bytes packed = read_file(d.file("K.DAT"));
    r = run_vel({"u", "K.DAT"}, d.path());
    // Without a key the command can tell that one is needed, so the packed file itself records
    // that it is keyed.
    EXPECT_NE(r.out.find("[KEY REQUIRED]"), std::string::npos) << r.out;
    r = run_vel({"u", "-k0x1235", "K.DAT"}, d.path());
    // A wrong key is noticed only after unpacking: the packed bytes are undamaged, so their own
    // checksum passes and the one over the result fails. BAD.DAT above fails at the earlier check.
    EXPECT_NE(r.out.find("[UNPACKED DATA CRC ERROR]"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d.file("K.DAT")), packed);
    // 4660 is 0x1234 in decimal (4096 + 512 + 48 + 4), so both notations must give the same key.
    r = run_vel({"u", "-k4660", "K.DAT"}, d.path());
    EXPECT_EQ(read_file(d.file("K.DAT")), text);
}

TEST(UnpackCommand, TargetDirectoryAndVerifyWithoutIt) {
    TempDir d;
    fs::create_directories(d.file("SRC"));
    Bytes text = text_bytes(2000, 1);
    write_file(d.file("SRC/A.DAT"), packed_form(text));
    auto r = run_vel({"u", "-tOUT", "SRC\\A.DAT"}, d.path());
    EXPECT_EQ(r.exit_code, 0);
    // Only the file name is carried over to the target: SRC\A.DAT becomes OUT/A.DAT, not
    // OUT/SRC/A.DAT.
    EXPECT_EQ(read_file(d.file("OUT/A.DAT")), text);
    EXPECT_EQ(read_file(d.file("SRC/A.DAT")), packed_form(text));
    // Verifying writes nothing, so a target directory that is not there
    // does not matter.
    r = run_vel({"v", "-tNOWHERE", "SRC\\A.DAT"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("[OK]"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(d.file("NOWHERE")));
}

TEST(PackCommand, KeepsTheSpellingOnDisk) {
    TempDir d;
    Bytes text = text_bytes(4000, 1);
    write_file(d.file("game.exe.data"), text);
    auto r = run_vel({"p", "GAME.EXE.DATA"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The typed name differs in case from the one on disk. Where case matters, putting the output
    // under the typed name would create or leave a GAME.EXE.DATA, which this list would show.
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"game.exe.data"});
    EXPECT_EQ(unpacked_form(read_file(d.file("game.exe.data"))), text);
}

// ---- Nothing lost, whatever happens -----------------------------------------

// The tree: text that packs, noise that does not, a few sizes.
std::map<std::string, Bytes> make_tree(const std::string& root) {
    std::map<std::string, Bytes> files;
    fs::create_directories(root + "/SUB");
    // Indexes divisible by 3 go into SUB, and 4, 9, 14 and 19 are noise of 3400 to 4900 bytes. The
    // rest is text from 20000 to 135000 bytes. Seeding with the index keeps contents distinct, so
    // files swapped with each other would be noticed.
    for (int i = 0; i < 24; ++i) {
        std::string name = (i % 3 == 0 ? "SUB/" : "") + std::string("F") + std::to_string(i) + ".DAT";
        Bytes b = i % 5 == 4 ? random_bytes(3000 + i * 100, i) : text_bytes(20000 + i * 5000, i);
        write_file(root + "/" + name, b);
        files[name] = b;
    }
    return files;
}

// Every file is its original or a complete packed form of it.
void expect_each_file_whole(const std::string& root, const std::map<std::string, Bytes>& files) {
    for (const auto& [name, original] : files) {
        Bytes now = read_file(root + "/" + name);
        if (now == original) continue;
        // Guards the read of the first three bytes below. ASSERT leaves only this function, so a
        // caller that loops has to ask HasFailure() itself.
        ASSERT_GE(now.size(), 4u) << name;
        ASSERT_EQ(std::string(now.begin(), now.begin() + 3), "QZV") << name << " is neither original nor packed";
        // A cut-off block fails here too, since unpacked_form checks the status before the
        // contents are compared.
        EXPECT_EQ(unpacked_form(now), original) << name;
    }
}

// Returns as soon as the child is started, so that the caller can kill it midway. The caller must
// collect it with waitpid.
pid_t start_vel(const std::vector<std::string>& args, const std::string& cwd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        // execv wants writable char pointers, so they point into this copy, which has to live
        // until the call.
        std::vector<std::string> copy = args;
        std::vector<char*> argv{const_cast<char*>(VEL_BINARY)};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(VEL_BINARY, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output the child
        // inherited from the test process.
        _exit(127);
    }
    return pid;
}

TEST(NothingLost, KilledAtRandomMoments) {
    TempDir d;
    auto files = make_tree(d.path());
    std::mt19937 rng(99);
    // Even rounds pack and odd rounds unpack, each starting from whatever mixture the killed round
    // before left behind.
    for (int round = 0; round < 16; ++round) {
        const char* cmd = round % 2 ? "u" : "p";
        pid_t pid = start_vel({cmd, "-r", "*.*"}, d.path());
        // Waits 0 to 39999 microseconds. The fixed seed repeats the delays, but where in the work
        // the kill lands still depends on the machine.
        usleep(static_cast<useconds_t>(rng() % 40000));
        // SIGKILL cannot be caught, so the command has no chance to tidy up. If it has already
        // finished, its pid stays reserved until waitpid, so no other process is hit.
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        // A destination temporary written so far may stay; it is never a user's file.
        for (auto& e : fs::recursive_directory_iterator(d.path()))
            if (e.path().filename() == "QZVTEMP2.$$$" || e.path().filename() == "QZVTEMP1.$$$") fs::remove(e.path());
        expect_each_file_whole(d.path(), files);
        // A damaged file would make the following rounds fail as well and hide which round caused
        // it.
        if (HasFailure()) break;
    }
    // And a run that is not killed still finishes the work.
    auto r = run_vel({"u", "-r", "*.*"}, d.path());
    // Files may be packed or original at this point; unpacking restores the first kind and must
    // leave the second alone.
    for (const auto& [name, original] : files) EXPECT_EQ(read_file(d.file(name)), original) << name;
}

TEST(NothingLost, FullDiskEndsWithCantWrite) {
    TempDir d;
    auto files = make_tree(d.path());
    // Files may not grow past 2 KB: the first packed output fills the "disk".
    std::string script = "ulimit -f 4; trap '' XFSZ; exec " + std::string(VEL_BINARY) + " p -r '*.*'";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(d.path().c_str()) != 0) _exit(127);
        // The output file lies beside the tree, so '*.*' does not pick it up. The child's getpid()
        // equals the pid that fork returns to the parent, which is how the parent finds the file
        // again.
        int fd = open((d.path() + "/../vel-out-" + std::to_string(getpid())).c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // Ignoring XFSZ turns the size limit into a failed write instead of a fatal signal, and an
        // ignored signal stays ignored across exec. The exec in the script replaces the shell, so
        // the status collected below is the command's own.
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out_path = d.path() + "/../vel-out-" + std::to_string(pid);
    Bytes outb = read_file(out_path);
    // Removed before the assertions, so that a failing one does not leave it behind outside the
    // temporary tree.
    fs::remove(out_path);
    std::string out(outb.begin(), outb.end());
    // The exit code has meaning only if the process ended by itself rather than by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("\nCan't Write: "), std::string::npos) << out;
    for (auto& e : fs::recursive_directory_iterator(d.path()))
        if (e.path().filename() == "QZVTEMP2.$$$") fs::remove(e.path());
    expect_each_file_whole(d.path(), files);
}

TEST(NothingLost, TruncatedPackedFileEndsWithCantRead) {
    TempDir d;
    Bytes packed = packed_form(text_bytes(30000, 1));
    // The front half keeps the header, so the file is accepted as packed and the data runs out
    // during reading. That ends the whole run with exit code 1, whereas a checksum error is a
    // status on the file's line.
    packed.resize(packed.size() / 2);
    write_file(d.file("CUT.DAT"), packed);
    auto r = run_vel({"u", "CUT.DAT"}, d.path());
    EXPECT_EQ(r.exit_code, 1);
    // After the name comes just a line break: neither a file line nor totals are printed.
    EXPECT_EQ(r.out, std::string(kBanner) + "UNPACKING DATA FILE(S)\n\nCUT.DAT \n");
    EXPECT_EQ(r.err, "Can't Read: CUT.DAT\n");
    EXPECT_EQ(read_file(d.file("CUT.DAT")), packed);
}

TEST(NothingLost, ReadOnlySourceIsPackedAndKeepsItsMode) {
    TempDir d;
    Bytes text = text_bytes(3000, 1);
    write_file(d.file("RO.DAT"), text);
    chmod(d.file("RO.DAT").c_str(), 0444);
    std::vector<std::string> args = {"p", "RO.DAT"};
    vel::test::RunResult r;
    // Mode bits do not hold root back, so running as root would prove nothing about a read-only
    // file. The directory is handed over too, because the unprivileged user must be able to create
    // files in it.
    if (geteuid() == 0) {
        // Root writes anything: run as an unprivileged user in a tree it owns.
        if (chown(d.path().c_str(), 65534, 65534) != 0 || chown(d.file("RO.DAT").c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "cannot hand the tree to an unprivileged user";
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
        r = vel::test::run_as_nobody(args, d.path());
    } else {
        r = run_vel(args, d.path());
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    Bytes packed = read_file(d.file("RO.DAT"));
    EXPECT_LT(packed.size(), text.size());
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 3), Bytes({'Q', 'Z', 'V'}));
    struct stat st {};
    ASSERT_EQ(stat(d.file("RO.DAT").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The packed file must come out
    // as 0444 again, although its contents are new.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

}  // namespace

namespace {

TEST(NothingLost, FilesOfFourGigabytesAreRefused) {
    TempDir d;
    // A sparse file: 4 GiB on paper, nothing on disk.
    std::string big = d.file("HUGE.BIN");
    {
        int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // The size is 4294967301, whose low 32 bits are just 5, so a size cut to 32 bits would
        // pass for a tiny file. Starting from off_t keeps the shift from overflowing an int.
        ASSERT_EQ(ftruncate(fd, (off_t{1} << 32) + 5), 0);
        close(fd);
    }
    // Both options would normally produce output: -s stores what cannot be packed, and -t copies
    // it. Neither may happen here, yet the refusal is a status on one file and the exit code stays
    // 0.
    auto r = run_vel({"p", "-s", "-tOUT", "HUGE.BIN"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The size is shown as 4294967295, the largest 32-bit value, in both columns instead of
    // wrapping round to 5.
    EXPECT_NE(r.out.find(line("HUGE.BIN", 4294967295ul, 4294967295ul, " 0.00%", "CAN'T PACK")), std::string::npos)
        << r.out;
    EXPECT_FALSE(vel::test::file_exists(d.file("OUT/HUGE.BIN"))) << "nothing is copied that cannot be described";
    r = run_vel({"u", "HUGE.BIN"}, d.path());
    EXPECT_NE(r.out.find("[NOT AN QZV PACKED FILE]"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t{1} << 32) + 5);
}

}  // namespace

namespace {

TEST(PackCommand, RefusedExecutableShowsItsOwnSizeAndStays) {
    TempDir d;
    // The length is passed explicitly, so the five bytes do not depend on a terminating zero.
    write_file(d.file("TINY.COM"), std::string("\xB4\x4C\xCD\x21\x90", 5));
    auto r = run_vel({"p", "-fp", "-s", "TINY.COM"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // With -s a small data file would be stored, which here would show 13 bytes, 8 of header and 5
    // of data. A refused executable keeps 5 in both columns and its bytes stay as they were.
    EXPECT_NE(r.out.find(line("TINY.COM", 5, 5, " 0.00%", "CAN'T PACK")), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d.file("TINY.COM")), Bytes({0xB4, 0x4C, 0xCD, 0x21, 0x90}));
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"TINY.COM"});
}

}  // namespace
