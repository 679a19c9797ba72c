// The per-file line, the saving ratio, the "Directory:" lines and the totals.
#include <gtest/gtest.h>

#include "cli/messages.hpp"
#include "cli/run_settings.hpp"
#include "codec/packed_format.hpp"
#include "support/capture_stdout.hpp"

using vel::test::capture_stdout;

namespace {

// Pins the exact text and numbers of the console report by capturing standard output and comparing
// whole strings. The printing functions take sizes, command, key and file type from the shared
// vel::settings and vel::totals, so the tests fill those first and then print. ReportTest resets
// that state before its tests and wraps the fill, print and capture steps in line(). The ratio,
// status text and failure rule are plain functions, checked without the fixture.
TEST(SavingRatio, ScalingAndTruncation) {
    struct {
        std::uint32_t unpacked, packed;
        // Hundredths of a percent, so 4500 prints as 45.00%. The fraction is cut: {3, 1} saves 2,
        // and 2 * 10000 / 3 = 6666.67 becomes 6666.
        std::uint16_t ratio;
    } cases[] = {
        {12345, 6789, 4500},       // 45.00%
        {1000000, 400000, 6000},   // scaled to 100000 and 40000
        {5000000, 18, 10000},      // scaling brings packed to 0: 100.00%
        {3, 1, 6666},              // truncated, not rounded
        {100, 100, 0},             // did not shrink
        {100, 150, 0},
        {0, 0, 0},
        {100, 0, 0},
        {0xFFFFFFFF, 1, 10000},    // packed scaled down to 0
        {429497, 1, 9999},         // just above the scaling bound
    };
    for (const auto& c : cases)
        EXPECT_EQ(vel::saving_ratio(c.unpacked, c.packed), c.ratio) << c.unpacked << " -> " << c.packed;
}

class ReportTest : public ::testing::Test {
protected:
    // Sizes, totals, command and the last directory shown outlive a single test, so a leftover
    // value would change the next test's expected text. The run outcome has its own reset, which
    // AFailingLineMarksTheRun calls itself.
    void SetUp() override {
        vel::reset_run_state();
        vel::reset_directory_shown();
    }
    // print_file_line gets only status and path as arguments; the two sizes must already be in
    // vel::totals. Printing also adds them to the running totals, so consecutive calls within one
    // test accumulate.
    std::string line(int status, const std::string& path, std::uint32_t unpacked, std::uint32_t packed) {
        vel::totals.unpacked_len = unpacked;
        vel::totals.packed_len = packed;
        return capture_stdout([&] { vel::print_file_line(status, path); });
    }
};

// The leading \r goes back to column one, so a name left there without a newline, as
// show_directory leaves it, is overwritten. The path is dropped, the name fills 20 columns and the
// sizes fill 8 each.
TEST_F(ReportTest, FileLineLayoutAndTotals) {
    EXPECT_EQ(line(0, "SRC\\GAME.DAT", 12345, 6789), "\rGAME.DAT             [   12345] [    6789] [45.00%]\n");
    EXPECT_EQ(line(3, "A.TXT", 10, 10), "\rA.TXT                [      10] [      10] [ 0.00%] [CAN'T PACK]\n");
    // Stored data may be larger than its source: the ratio stays at 0.00% and the full 18 bytes
    // still go into the packed total.
    EXPECT_EQ(line(2, "B", 10, 18), "\rB                    [      10] [      18] [ 0.00%] [STORING]\n");
    // Lines with a non-zero status count too: 12345 + 10 + 10 = 12365 and 6789 + 10 + 18 = 6817.
    EXPECT_EQ(vel::totals.file_count, 3);
    EXPECT_EQ(vel::totals.total_unpacked, 12365u);
    EXPECT_EQ(vel::totals.total_packed, 6817u);
}

TEST_F(ReportTest, VerifyShowsOkAndWideSizesPushTheLine) {
    vel::settings.command = vel::CMD_VERIFY;
    EXPECT_EQ(line(0, "X.BIN", 200, 100), "\rX.BIN                [     200] [     100] [50.00%] [OK]\n");
    // Nine digits exceed the 8-column field, which widens instead of cutting the number.
    EXPECT_EQ(line(6, "X.BIN", 123456789, 123456789),
              "\rX.BIN                [123456789] [123456789] [ 0.00%] [UNPACKED DATA CRC ERROR]\n");
}

TEST_F(ReportTest, LongNamesAreCutToTwentyColumns) {
    EXPECT_EQ(line(0, "dir/a_very_long_file_name_indeed.bin", 2, 1),
              "\ra_very_long_file_nam [       2] [       1] [50.00%]\n");
}

TEST_F(ReportTest, DirectoryShownWhenItChanges) {
    std::string out = capture_stdout([] {
        vel::show_directory("MAIN.C");
        vel::show_directory("SRC\\A.C");
        vel::show_directory("SRC\\B.C");
        vel::show_directory("C:\\X\\Y.C");
    });
    EXPECT_EQ(out, "MAIN.C Directory: SRC\\\nSRC\\A.C SRC\\B.C Directory: C:\\X\\\nC:\\X\\Y.C ");
}

TEST_F(ReportTest, TotalsLine) {
    vel::totals.file_count = 3;
    vel::totals.total_unpacked = 40000;
    vel::totals.total_packed = 20000;
    // The argument is elapsed seconds. Further down, 90061 is 86400 + 3600 + 60 + 1, so the full
    // day drops out and 1h 1m 1s remains.
    EXPECT_EQ(capture_stdout([] { vel::print_totals_line_for(5); }),
              "\n   3 file(s)         [   40000] [   20000] [50.00%] [0h 0m 5s]\n");
    // Hours count within a day.
    EXPECT_EQ(capture_stdout([] { vel::print_totals_line_for(90061); }),
              "\n   3 file(s)         [   40000] [   20000] [50.00%] [1h 1m 1s]\n");
}

TEST_F(ReportTest, HeadingsShowTheKeyInLowerCaseHex) {
    vel::settings.command = vel::CMD_UNPACK;
    vel::settings.file_type = vel::TYPE_68000;
    vel::settings.key = 0xBEEF;
    EXPECT_EQ(capture_stdout([] { vel::print_heading(); }), "UNPACKING 68000 FILE(S) USING THE KEY: 0xbeef\n\n");
    vel::settings.key = 0;
    vel::settings.command = vel::CMD_PACK;
    vel::settings.file_type = vel::TYPE_ST;
    EXPECT_EQ(capture_stdout([] { vel::print_heading(); }), "PACKING ST FILE(S)\n\n");
}

TEST(StatusTexts, Table) {
    EXPECT_STREQ(vel::status_text(0), "OK");
    EXPECT_STREQ(vel::status_text(7), "NOT AN QZV PACKED FILE");
    EXPECT_STREQ(vel::status_text(14), "NOT UPDATED");
}

// Which statuses fail the run (exit code 2): for the commands that unpack
// every status but OK; for the others only what could not be checked or read.
TEST(StatusTexts, WhichStatusesFailTheRun) {
    using namespace vel;
    // The same status can go either way: ST_UNEXPECTED_HUNK passes for CMD_PACK but fails for
    // CMD_VERIFY. The bare 99 fails even for CMD_PACK, so a status does not pass there by default.
    struct {
        int status;
        int command;
        bool fails;
    } cases[] = {
        {ST_OK, CMD_PACK, false},           {ST_OK, CMD_VERIFY, false},
        {ST_OK, CMD_LIST, false},           {ST_CANT_PACK, CMD_PACK, false},
        {ST_ALREADY_PACKED, CMD_PACK, false}, {ST_STORING, CMD_CREATE, false},
        {ST_OVERLAY, CMD_PACK, false},      {ST_UNEXPECTED_HUNK, CMD_PACK, false},
        {ST_NOT_UPDATED, CMD_PACK, false},  {ST_DELETED, CMD_DELETE, false},
        {ST_PACKED_CRC, CMD_VERIFY, true},  {ST_UNPACKED_CRC, CMD_EXTRACT, true},
        {ST_NOT_PACKED, CMD_UNPACK, true},  {ST_KEY_REQUIRED, CMD_LIST, true},
        {ST_WRONG_KEY, CMD_EXTRACT_PATHS, true}, {ST_UNEXPECTED_HUNK, CMD_VERIFY, true},
        {ST_PACKED_CRC, CMD_PACK, true},    {99, CMD_PACK, true},
    };
    for (const auto& c : cases) EXPECT_EQ(status_fails(c.status, c.command), c.fails) << c.status << " " << c.command;
}

TEST_F(ReportTest, AFailingLineMarksTheRun) {
    vel::reset_run_outcome();
    line(vel::ST_CANT_PACK, "A.TXT", 10, 10);
    EXPECT_EQ(vel::finished_run_exit_code(), vel::kExitDone);
    vel::settings.command = vel::CMD_VERIFY;
    line(vel::ST_PACKED_CRC, "B.TXT", 10, 10);
    // A later OK line must not clear the failure recorded for B.TXT; only reset_run_outcome does
    // that here.
    line(vel::ST_OK, "C.TXT", 10, 10);
    EXPECT_EQ(vel::finished_run_exit_code(), vel::kExitSomeFailed);
    vel::reset_run_outcome();
    EXPECT_EQ(vel::finished_run_exit_code(), vel::kExitDone);
}

}  // namespace
