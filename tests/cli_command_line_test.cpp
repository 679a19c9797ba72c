// The command line as a user meets it: the whole output and the exit code of
// the real binary, and the settings that a run derives from its options.
#include <gtest/gtest.h>

#include "cli/command_line.hpp"
#include "cli/messages.hpp"
#include "cli/run_settings.hpp"
#include "cli/usage.hpp"
#include "io/fatal.hpp"
#include "support/run_vel.hpp"
#include "targets/type_handlers.hpp"

using vel::test::kBanner;
using vel::test::mask_elapsed;
using vel::test::run_vel;

namespace {

// Totals of a run that handled no file; [T] is what mask_elapsed leaves in place of the elapsed
// time.
const std::string kTotalsNone = "\n   0 file(s)         [       0] [       0] [ 0.00%] [T]\n";

// One run of the binary. A row that leaves err out still demands an empty standard error.
struct CliCase {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string after_banner;  // whole standard output after the banner, elapsed time masked
    std::string err = "";      // whole standard error
};

std::string usage_text() { return vel::kUsageText; }

// Each row runs in an empty directory, so every archive to be opened and every file named is
// missing. Exit code 1 is a fatal error, which prints no totals; 2 is a run that reached its
// totals but could not find a file. Keys keep their low 16 bits: 0x10000 becomes 0 and is refused
// like -k0, while -1 becomes 0xffff. The key 037 is octal, 3 * 8 + 7 = 31, and so prints as 0x1f.
std::vector<CliCase> cli_cases() {
    return {
        // The usage text, exit code 0.
        {"no arguments", {}, 0, usage_text()},
        {"archive command without archive name", {"a"}, 0, usage_text()},
        {"value option at the end", {"p", "-k"}, 0, usage_text()},
        {"value option at the end after archive", {"l", "ARC", "-t"}, 0, usage_text()},
        // The failure table.
        {"command too long", {"pk", "X"}, 1, "\n", "Bad Command: pk\n"},
        {"unknown command letter", {"z"}, 1, "\n", "Bad Command: z\n"},
        {"empty command", {""}, 1, "\n", "Bad Command\n"},
        {"unknown option letter", {"p", "-x5", "X"}, 1, "\n", "Bad Option: -x5\n"},
        {"dash alone", {"p", "-"}, 1, "\n", "Bad Option: -\n"},
        {"empty option value", {"p", "-k", ""}, 1, "\n", "Bad Option\n"},
        {"file type too long", {"p", "-fab"}, 1, "\n", "Bad File Type: ab\n"},
        {"file type unknown", {"p", "-F", "z"}, 1, "\n", "Bad File Type: z\n"},
        {"key zero", {"p", "-k0"}, 1, "\n", "Bad Key: 0\n"},
        {"key without digits", {"p", "-kxyz"}, 1, "\n", "Bad Key: xyz\n"},
        {"key 0x10000 keeps low 16 bits", {"p", "-k0x10000"}, 1, "\n", "Bad Key: 0x10000\n"},
        {"method 0 with pack", {"p", "-m0", "X"}, 1, "\n", "Bad Method: 0\n"},
        {"method 3", {"u", "-m3"}, 1, "\n", "Bad Method: 3\n"},
        {"negative method", {"v", "-m", "-1"}, 1, "\n", "Bad Method: -1\n"},
        // Headings: the commands are found, the options read.
        {"upper-case command", {"P"}, 0, "PACKING DATA FILE(S)\n\n" + kTotalsNone},
        {"type in the next argument", {"u", "-F", "D"}, 0, "UNPACKING DATA FILE(S)\n\n" + kTotalsNone},
        {"hex key", {"p", "-k0x1F"}, 0, "PACKING DATA FILE(S) USING THE KEY: 0x1f\n\n" + kTotalsNone},
        {"decimal key", {"p", "-k31"}, 0, "PACKING DATA FILE(S) USING THE KEY: 0x1f\n\n" + kTotalsNone},
        {"octal key", {"p", "/k037"}, 0, "PACKING DATA FILE(S) USING THE KEY: 0x1f\n\n" + kTotalsNone},
        {"negative key", {"v", "-k-1"}, 0, "VERIFYING DATA FILE(S) USING THE KEY: 0xffff\n\n" + kTotalsNone},
        {"key with a later zero", {"p", "-k5", "-kq"}, 0, "PACKING DATA FILE(S) USING THE KEY: 0x5\n\n" + kTotalsNone},
        {"flag option ignores the rest", {"p", "-rx", "-s"}, 0, "PACKING DATA FILE(S)\n\n" + kTotalsNone},
        {"archive store method", {"a", "ARC", "-m0", "X"}, 1, "ADDING TO ARCHIVE: ARC.QZV\n\n\n", "Can't Open: ARC.QZV\n"},
        {"archive ignores file type", {"c", "arc", "-fz"}, 0, "CREATING ARCHIVE: arc.qzv\n\n" + kTotalsNone},
        {"archive key shown by add", {"a", "ARC", "-k7", "*.*"}, 1,
         "ADDING TO ARCHIVE: ARC.QZV USING THE KEY: 0x7\n\n\n", "Can't Open: ARC.QZV\n"},
        {"archive key not shown by list", {"l", "ARC", "-k7"}, 1, "LISTING ARCHIVE: ARC.QZV\n\n\n", "Can't Open: ARC.QZV\n"},
        {"key before the archive name names the archive", {"a", "-k5", "ARC", "*.*"}, 1,
         "ADDING TO ARCHIVE: -k5.qzv\n\n\n", "Can't Open: -k5.qzv\n"},
        {"delete heading", {"d", "old"}, 1, "DELETING FROM ARCHIVE: old.qzv\n\n\n", "Can't Open: old.qzv\n"},
        {"extract heading", {"x", "OLD"}, 1, "EXTRACTING FROM ARCHIVE: OLD.QZV\n\n\n", "Can't Open: OLD.QZV\n"},
        // The extension rule; the name keeps its spelling, the extension
        // follows the case of the file's own name.
        {"extension: plain", {"l", "arc"}, 1, "LISTING ARCHIVE: arc.qzv\n\n\n", "Can't Open: arc.qzv\n"},
        {"extension: upper case", {"l", "ARC"}, 1, "LISTING ARCHIVE: ARC.QZV\n\n\n", "Can't Open: ARC.QZV\n"},
        {"extension: mixed case", {"l", "out/Proj"}, 1, "LISTING ARCHIVE: out/Proj.QZV\n\n\n", "Can't Open: out/Proj.QZV\n"},
        {"extension: upper-case directory", {"l", "Out/proj"}, 1, "LISTING ARCHIVE: Out/proj.qzv\n\n\n", "Can't Open: Out/proj.qzv\n"},
        {"extension: kept", {"l", "arc.x"}, 1, "LISTING ARCHIVE: arc.x\n\n\n", "Can't Open: arc.x\n"},
        {"extension: parent dir", {"l", "..\\arc"}, 1, "LISTING ARCHIVE: ..\\arc.qzv\n\n\n", "Can't Open: ..\\arc.qzv\n"},
        {"extension: slash parent dir", {"l", "../out/proj"}, 1, "LISTING ARCHIVE: ../out/proj.qzv\n\n\n", "Can't Open: ../out/proj.qzv\n"},
        {"extension: dotted dir", {"l", "old.dir\\arc"}, 1, "LISTING ARCHIVE: old.dir\\arc.qzv\n\n\n", "Can't Open: old.dir\\arc.qzv\n"},
        {"extension: dotted dir after slash", {"l", "old.dir/arc"}, 1, "LISTING ARCHIVE: old.dir/arc.qzv\n\n\n", "Can't Open: old.dir/arc.qzv\n"},
        {"extension: drive and dotted dir", {"l", "c:\\a.b\\arc"}, 1, "LISTING ARCHIVE: c:\\a.b\\arc\n\n\n", "Can't Open: c:\\a.b\\arc\n"},
        // What this host adds: "--", help, version, paths that begin with '/'.
        {"double dash ends the options", {"p", "--", "-r"}, 2, "PACKING DATA FILE(S)\n\n" + kTotalsNone, "Can't Find: -R\n"},
        {"double dash alone", {"v", "--"}, 0, "VERIFYING DATA FILE(S)\n\n" + kTotalsNone},
        {"double dash as an option value", {"p", "-t", "--", "X"}, 2, "PACKING DATA FILE(S)\n\n" + kTotalsNone, "Can't Find: X\n"},
        {"unknown long option", {"p", "--fast"}, 1, "\n", "Bad Option: --fast\n"},
        {"slash option that names nothing", {"p", "/r"}, 0, "PACKING DATA FILE(S)\n\n" + kTotalsNone},
        {"slash with a second slash is a path", {"p", "/no-such-dir/x"}, 2, "PACKING DATA FILE(S)\n\n" + kTotalsNone,
         "Can't Find: /NO-SUCH-DIR/X\n"},
        {"missing file fails the run", {"u", "nosuchfile"}, 2, "UNPACKING DATA FILE(S)\n\n" + kTotalsNone,
         "Can't Find: NOSUCHFILE\n"},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CliCase.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.what; }

class CliTable : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTable, WholeOutputAndExitCode) {
    const CliCase& c = GetParam();
    // A new directory for each case, removed with the object, so it has to outlive the run.
    vel::test::TempDir dir;
    auto r = run_vel(c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    // Only the elapsed time varies between runs; all else, blank lines included, has to match
    // exactly.
    EXPECT_EQ(mask_elapsed(r.out), std::string(kBanner) + c.after_banner) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliTable, ::testing::ValuesIn(cli_cases()),
                         [](const ::testing::TestParamInfo<CliCase>& info) {
                             // GoogleTest takes only letters, digits and underscores here and
                             // needs unique names, so "extension: plain" becomes extension__plain.
                             // Two labels that differ in punctuation alone would collide.
                             std::string name;
                             // The cast below is needed because isalnum is undefined for negative
                             // char values.
                             for (char ch : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The executable types: the heading names the type (the Lynx type never
// shows a key); a type this build cannot handle yet is refused right after it.
TEST(CliTypes, HeadingsAndRefusals) {
    struct {
        std::vector<std::string> args;
        int type;
        std::string heading;
        // The word used in the refusal; verifying is reported as unpacking.
        const char* verb;
    } cases[] = {
        {{"p", "-fl", "-k5", "-v"}, vel::TYPE_LYNX, "PACKING LYNX FILE(S)\n\n", "packed"},
        {{"p", "-fp"}, vel::TYPE_PC, "PACKING PC FILE(S)\n\n", "packed"},
        {{"u", "-F", "A", "-k1"}, vel::TYPE_AMIGA, "UNPACKING AMIGA FILE(S) USING THE KEY: 0x1\n\n", "unpacked"},
        {{"v", "-fs"}, vel::TYPE_ST, "VERIFYING ST FILE(S)\n\n", "unpacked"},
        {{"p", "-fm"}, vel::TYPE_68000, "PACKING 68000 FILE(S)\n\n", "packed"},
    };
    for (const auto& c : cases) {
        vel::test::TempDir dir;
        auto r = run_vel(c.args, dir.path());
        // The expected ending follows type_supported, so the test holds whether or not the build
        // handles a type: zero totals and exit code 0, or the refusal and exit code 1. Unlike the
        // messages of the failure table, the refusal is expected on standard output.
        std::string after = vel::type_supported(static_cast<std::uint16_t>(c.type))
                                ? kTotalsNone
                                : std::string("\nInternal Error: ") + vel::type_name(c.type) + " files cannot be " +
                                      c.verb + " by this build\n";
        EXPECT_EQ(mask_elapsed(r.out), std::string(kBanner) + c.heading + after) << c.args[1];
        EXPECT_EQ(r.exit_code, vel::type_supported(static_cast<std::uint16_t>(c.type)) ? 0 : 1);
    }
}

TEST(CliUsage, HasEighteenLinesAndFixedBlankLine) {
    std::string text = vel::kUsageText;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each step moves start past a line break, so start ends at the size of the text only when the
    // last line is closed too. An unclosed last line would not be in lines at all.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    ASSERT_EQ(start, text.size()) << "every line ends with a line break";
    // An assertion that stops the test, since the fixed indexes below would otherwise run past the
    // end of a shorter list.
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[14], std::string(35, ' ') + "-w: (all) Work directory");
}

// ---- Settings derived from the options, read in-process -----------------

vel::RunSettings parse(std::vector<std::string> args) {
    // The parser expects the program name first, so positions such as arg_index count from it.
    args.insert(args.begin(), "vel");
    // Options are stored in global state; without the reset, a flag set by one call would still be
    // set in the next.
    vel::reset_run_state();
    vel::parse_command_line(args);
    // The caller gets a copy, which a later parse leaves alone. file_arguments() has no such copy
    // and has to be read before the next parse.
    return vel::settings;
}

struct StubCase {
    std::vector<std::string> args;
    std::string stub_name;
};

// A name is built from a type prefix, an underscore, the method, then K with a key and V with
// self-verify: -fa -m2 -k5 -v gives AM_2KV.BIN. Without -m the method is 1. The Lynx prefix is
// empty, and its key and verify flags are dropped, which leaves _1.BIN.
TEST(CliSettings, StubNames) {
    const StubCase cases[] = {
        {{"p", "-fp"}, "EXE_1.BIN"},
        {{"p", "-fa", "-m2", "-k5", "-v"}, "AM_2KV.BIN"},
        {{"p", "-fm", "-m", "2"}, "MC68_2.BIN"},
        {{"p", "-fs", "-v"}, "ST_1V.BIN"},
        {{"p", "-fs", "-k1"}, "ST_1K.BIN"},
        {{"p", "-fl", "-k3", "-v"}, "_1.BIN"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.args).stub_name, c.stub_name) << c.args[1];
}

// Method 0 stores but still gets the window and match limits of method 1; only method 2 has
// smaller ones.
TEST(CliSettings, MethodSetsCodecLimits) {
    auto m1 = parse({"p"});
    EXPECT_EQ(m1.method, 1);
    EXPECT_EQ(m1.window_size, 32768);
    EXPECT_EQ(m1.max_match, 4096);
    EXPECT_EQ(m1.block_size, 12288u);
    auto m2 = parse({"p", "-m2"});
    EXPECT_EQ(m2.window_size, 4096);
    EXPECT_EQ(m2.max_match, 255);
    auto m0 = parse({"a", "ARC", "-m0"});
    EXPECT_EQ(m0.method, 0);
    EXPECT_EQ(m0.window_size, 32768);
    EXPECT_EQ(m0.max_match, 4096);
}

// Nothing but parsing runs here, so the key and the flag are already cleared in the settings that
// later steps read.
TEST(CliSettings, LynxClearsKeyAndVerify) {
    auto s = parse({"p", "-fl", "-k3", "-v"});
    EXPECT_EQ(s.file_type, vel::TYPE_LYNX);
    EXPECT_EQ(s.key, 0);
    EXPECT_FALSE(s.self_verify);
}

TEST(CliSettings, DirectoriesAndFlags) {
    auto s = parse({"p", "-tout", "-w", "c:\\tmp\\", "-e0x20000", "-r", "-u", "-s", "-v", "X"});
    // A directory without a closing separator gets a backslash; one that ends in either separator
    // stays as it is, so Out/ is not turned into Out/\.
    EXPECT_EQ(s.target_dir, "out\\") << "kept as typed";
    EXPECT_EQ(s.work_dir, "c:\\tmp\\");
    // 0x20000 is 2 * 65536 = 131072. A negative offset wraps to 32 bits, so -1 below gives
    // 0xFFFFFFFF.
    EXPECT_EQ(s.exec_offset, 131072u);
    EXPECT_TRUE(s.recurse);
    EXPECT_TRUE(s.update);
    EXPECT_TRUE(s.force_pack);
    EXPECT_TRUE(s.self_verify);
    EXPECT_EQ(parse({"p", "-tOUT\\"}).target_dir, "OUT\\");
    EXPECT_EQ(parse({"p", "-tOut/"}).target_dir, "Out/");
    EXPECT_EQ(parse({"p", "-e-1"}).exec_offset, 0xFFFFFFFFu);
}

TEST(CliSettings, OptionsAfterTheFirstFileAreFiles) {
    auto s = parse({"p", "X", "-r"});
    EXPECT_FALSE(s.recurse);
    EXPECT_EQ(vel::file_arguments(), (std::vector<std::string>{"X", "-r"}));
    // Index of X, with the program name at 0 and the command at 1.
    EXPECT_EQ(s.arg_index, 2);
}

// The name straight after the command is the archive, and options follow it. The -fa is accepted
// but has no effect, as the type stays data for archive commands, while the key still counts.
TEST(CliSettings, ArchiveArgumentsAndFileType) {
    auto s = parse({"a", "ARC", "-fa", "-k", "0x12", "*.*"});
    EXPECT_TRUE(s.archive_command);
    EXPECT_EQ(s.archive_name, "ARC.QZV");
    EXPECT_EQ(s.file_type, vel::TYPE_DATA);
    EXPECT_EQ(s.key, 0x12);
    EXPECT_EQ(vel::file_arguments(), (std::vector<std::string>{"*.*"}));
}

// Neither name is cut, and the extension and the closing separator still go on after the 250 and
// 300 letters.
TEST(CliSettings, LongDirectoryAndArchiveNamesAreCarriedWhole) {
    std::string longdir(300, 'd');
    auto s = parse({"l", std::string(250, 'a'), "-t" + longdir});
    EXPECT_EQ(s.archive_name, std::string(250, 'a') + ".qzv");
    EXPECT_EQ(s.target_dir, longdir + "\\");
}

// The prefix picks the base, and reading stops at the first character that is no digit of it: 019
// is octal and stops at the 9, giving 1, and 12abc gives 12. In "0x" the zero alone counts as a
// number. Leading blanks and a sign are accepted, but a sign without digits fails.
TEST(CliNumbers, Notations) {
    struct {
        const char* text;
        bool ok;
        std::uint64_t low32;
    } cases[] = {
        {"31", true, 31},          {"0x1f", true, 31},      {"0X1F", true, 31},   {"037", true, 31},
        {"  +31", true, 31},       {"-1", true, 0xFFFFFFFF}, {"12abc", true, 12},  {"019", true, 1},
        {"0x", true, 0},           {"0", true, 0},          {"abc", false, 0},    {"", false, 0},
        {"-", false, 0},           {"0x100000001", true, 1}, {"4294967297", true, 1},
    };
    for (const auto& c : cases) {
        // A starting value that no row expects, so a failed read that wrote anything would show.
        std::uint64_t v = 12345;
        EXPECT_EQ(vel::read_number(c.text, v), c.ok) << c.text;
        // Only the low 32 bits are compared: 4294967297 is 2^32 + 1 and leaves 1, and -1 leaves
        // 0xFFFFFFFF.
        if (c.ok) EXPECT_EQ(v & 0xFFFFFFFFu, c.low32) << c.text;
        else EXPECT_EQ(v, 12345u) << c.text << ": no digits leaves the value alone";
    }
}

// The result is the letter's index with case ignored, or the length of the list, here 9, when it
// is not found. A caller has to compare with that length before using the result as an index; the
// null character gives 9 as well.
TEST(CliLetters, LetterIndex) {
    EXPECT_EQ(vel::letter_index("PUVACDELX", 'x'), 8u);
    EXPECT_EQ(vel::letter_index("PUVACDELX", 'P'), 0u);
    EXPECT_EQ(vel::letter_index("PUVACDELX", 'q'), 9u);
    EXPECT_EQ(vel::letter_index("PUVACDELX", '\0'), 9u);
}

TEST(CliSettings, FatalErrorsCarryCodeAndName) {
    try {
        // The value is reported as typed, 0x0, and not as the number it was read as.
        parse({"p", "-k0x0"});
        FAIL() << "no error raised";
    } catch (const vel::FatalError& e) {
        EXPECT_EQ(e.code, vel::ERR_BAD_KEY);
        EXPECT_EQ(e.name, "0x0");
    }
}

// Arguments that begin with '/': a path when they hold a second '/' or name
// something that exists, an option otherwise; "--" ends the options.
TEST(CliSettings, SlashArgumentsAndDoubleDash) {
    // The rows depend on the host's root directory: /etc must exist and /r must not. A second
    // slash makes a path without the file having to exist, as with /tmp/demo.dat. After the first
    // file, or after "--", /r is a file name whatever the disk holds.
    struct {
        std::vector<std::string> args;
        std::vector<std::string> files;
        bool recurse;
    } cases[] = {
        {{"p", "/r", "X"}, {"X"}, true},
        {{"p", "/tmp/demo.dat"}, {"/tmp/demo.dat"}, false},
        {{"p", "/etc"}, {"/etc"}, false},  // an existing directory
        {{"p", "/"}, {"/"}, false},        // the root directory
        {{"p", "/r", "/tmp/x", "/r"}, {"/tmp/x", "/r"}, true},
        {{"p", "-r", "--", "-s", "/r"}, {"-s", "/r"}, true},
        {{"p", "--", "--"}, {"--"}, false},
        {{"a", "/tmp/arc", "/r", "/tmp/x"}, {"/tmp/x"}, true},
    };
    for (const auto& c : cases) {
        auto s = parse(c.args);
        EXPECT_EQ(vel::file_arguments(), c.files) << c.args[1];
        EXPECT_EQ(s.recurse, c.recurse) << c.args[1];
        // Catches the row with -s after "--" if it were still read as an option.
        EXPECT_FALSE(s.force_pack) << c.args[1];
    }
    // The archive's place takes a name that begins with a slash without trying it as an option.
    EXPECT_EQ(parse({"a", "/tmp/arc", "X"}).archive_name, "/tmp/arc.qzv");
}

// -h and --help print the usage text as it stands and then what this host
// adds; --version prints the name and version alone.
TEST(CliHelp, HelpAndVersion) {
    // The expected text is built from the table in the program's own headers, so comparing it
    // checks the layout and order but could not notice a lost entry. The search for the four forms
    // below covers that.
    std::string additions = "\n<ON THIS HOST>\n";
    for (unsigned i = 0; i < vel::kHostUsageLineCount; ++i) {
        char row[256];
        // The form is padded to 12 columns, and a row longer than the buffer would be cut, making
        // the comparison fail.
        std::snprintf(row, sizeof row, "%-12s %s\n", vel::kHostUsageLines[i].form, vel::kHostUsageLines[i].meaning);
        additions += row;
    }
    for (const char* form : {"--", "-h, --help", "--version", "/<path>"})
        EXPECT_NE(additions.find(std::string("\n") + form + " "), std::string::npos) << form;
    // Help is honoured alone, after a command, and after an archive name with other options, as
    // long as no file name has come before it.
    const std::vector<std::string> help_forms[] = {{"--help"}, {"-h"}, {"p", "-h"}, {"c", "--help"},
                                                 {"l", "ARC", "-r", "--help"}};
    for (const auto& args : help_forms) {
        vel::test::TempDir dir;
        auto r = run_vel(args, dir.path());
        EXPECT_EQ(r.exit_code, 0) << args.back();
        EXPECT_EQ(r.out, std::string(kBanner) + vel::kUsageText + additions) << args.back();
        EXPECT_EQ(r.err, "");
    }
    // After the first file name "-h" is a file name like any other.
    vel::test::TempDir dir;
    // Both names are looked for and reported in upper case, and the second does not stop the run
    // or print help.
    auto r = run_vel({"p", "X", "-h"}, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Can't Find: X\nCan't Find: -H\n");

    // Exact equality also proves that the banner is left out here.
    r = run_vel({"--version"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "VELMORA 2.14\n");
    EXPECT_EQ(r.err, "");
}

// The archive extension and the name it is appended to.
TEST(CliSettings, ArchiveExtensionFollowsTheNamesCase) {
    // In these rows a capital in the file's own name gives QZV and none gives qzv, so 123 gets the
    // lower-case form; the case of the directory does not count, as OUT/proj shows. A dot after
    // the first separator, or in a name without one, leaves the name as typed (x/a.b/arc, x.zip,
    // even "arc."), while a dot before the first separator does not (a.b/arc).
    const std::pair<const char*, const char*> cases[] = {
        {"proj", "proj.qzv"},          {"Out/Proj", "Out/Proj.QZV"},    {"OUT/proj", "OUT/proj.qzv"},
        {"../out/proj", "../out/proj.qzv"}, {"a.b/arc", "a.b/arc.qzv"},     {"arc.", "arc."},
        {"dir\\Arc", "dir\\Arc.QZV"},   {"x.zip", "x.zip"},           {"v2.0/Arc", "v2.0/Arc.QZV"},
        {"-K5", "-K5.QZV"},            {"123", "123.qzv"},       {"x/a.b/arc", "x/a.b/arc"},
    };
    for (const auto& [typed, named] : cases) {
        // A string of its own, because the extension is appended in place.
        std::string name = typed;
        vel::apply_archive_extension(name);
        EXPECT_EQ(name, named) << typed;
    }
}

}  // namespace
