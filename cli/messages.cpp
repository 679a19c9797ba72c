/*
 * Turns statuses, commands and sizes into the lines the user reads, and keeps the run's tally on
 * the way. For each file, show_directory leaves an unfinished line with the path on it;
 * print_file_line later goes back to the start of that line and writes the result over it, taking
 * both sizes from the shared totals, which must be set by then. The same call adds to the run's
 * sums and outcome, so a second call for one file would count it twice. print_totals_line reads
 * those sums and the time since start_run_clock.
 */
#include "cli/messages.hpp"

#include <cstdio>
#include <ctime>

#include "cli/run_outcome.hpp"
#include "cli/run_settings.hpp"
#include "codec/packed_format.hpp"
#include "io/path_parts.hpp"
#include "io/printable_name.hpp"

namespace vel {

namespace {
// Kept from file to file so that the heading appears only on a change; empty means none shown yet.
std::string last_directory;
std::int64_t run_clock = 0;

// The per-file statuses: the text ending the file's line, and whether a file
// that gets it failed (for the exit code). A file left as it is by the
// packer's own judgement (too small, would not shrink, already packed) was
// dealt with; a file that could not be read, checked or unpacked failed.
// Commands that unpack count every status but OK as a failure.
struct StatusRow {
    const char* text;
    bool fails;
};
// Indexed directly by the status code, so the rows must stay in the numeric order of the codes.
constexpr StatusRow kStatuses[] = {
    {"OK", false},
    {"WARNING: OVERLAY", false},
    {"STORING", false},
    {"CAN'T PACK", false},
    {"ALREADY PACKED", false},
    {"PACKED DATA CRC ERROR", true},
    {"UNPACKED DATA CRC ERROR", true},
    {"NOT AN QZV PACKED FILE", true},
    {"CAN'T PACK OVERLAY HUNK", false},
    {"UNEXPECTED HUNK", false},
    {"", true},
    {"KEY REQUIRED", true},
    {"WRONG KEY", true},
    {"DELETED", false},
    {"NOT UPDATED", false},
    // Sources that were not packed or unpacked because of what they are.
    {"SYMBOLIC LINK", true},
    {"HARD LINKS", true},
    {"NOT A FILE", true},
    {"CAN'T READ", true},
    {"ALREADY WRITTEN", true},
};
constexpr int kStatusCount = static_cast<int>(sizeof kStatuses / sizeof kStatuses[0]);

bool command_unpacks(int command) {
    return command == CMD_UNPACK || command == CMD_VERIFY || command == CMD_EXTRACT || command == CMD_LIST ||
           command == CMD_EXTRACT_PATHS;
}
}  // namespace

const char* status_text(int status) {
    if (status < 0 || status >= kStatusCount) return "";
    return kStatuses[status].text;
}

// A code outside the table counts as failed although its text is empty. The command can overrule a
// row: STORING passes while packing but fails under CMD_VERIFY.
bool status_fails(int status, int command) {
    if (status == ST_OK) return false;
    if (command_unpacks(command)) return true;
    return status < 0 || status >= kStatusCount || kStatuses[status].fails;
}

const char* command_verb(int command) {
    static const char* const verbs[] = {"PACKING",       "UNPACKING",       "VERIFYING",
                                        "ADDING TO",     "CREATING",        "DELETING FROM",
                                        "EXTRACTING FROM", "LISTING",       "EXTRACTING FROM"};
    // The bound is the table's last index and must move with it.
    if (command < 0 || command > 8) return "";
    return verbs[command];
}

const char* type_name(int file_type) {
    static const char* const names[] = {"AMIGA", "DATA", "LYNX", "68000", "PC", "ST"};
    if (file_type < 0 || file_type > 5) return "";
    return names[file_type];
}

void print_heading() {
    std::printf("%s %s FILE(S)", command_verb(settings.command), type_name(settings.file_type));
    if (settings.key != 0) std::printf(" USING THE KEY: 0x%x", static_cast<unsigned>(settings.key));
    std::printf("\n\n");
}

void print_archive_heading(bool show_key) {
    std::printf("%s ARCHIVE: %s", command_verb(settings.command), printable_name(settings.archive_name).c_str());
    if (show_key && settings.key != 0) std::printf(" USING THE KEY: 0x%x", static_cast<unsigned>(settings.key));
    std::printf("\n\n");
}

void show_directory(const std::string& path) {
    std::string dir = directory_part(path);
    if (dir != last_directory) {
        std::printf("Directory: %s\n", printable_name(dir).c_str());
        last_directory = dir;
    }
    std::printf("%s ", printable_name(path).c_str());
    // No newline has gone out yet, so without the flush the path could sit in the buffer while the
    // file is being worked on.
    std::fflush(stdout);
}

void reset_directory_shown() { last_directory.clear(); }

// For 1000 bytes packed to 667 this gives 333 * 10000 / 1000 = 3330, shown as 33.30%. The first
// test returns 0 for empty input and for output that did not shrink, which also keeps the
// subtraction from wrapping and the divisor from being zero.
std::uint16_t saving_ratio(std::uint32_t unpacked, std::uint32_t packed) {
    if (unpacked == 0 || packed == 0 || unpacked <= packed) return 0;
    // Scaling keeps (unpacked - packed) * 10000 within 32 bits.
    while (unpacked - packed > 0x68DB8u) {
        // Dividing both sizes by ten roughly keeps their proportion: 1000000 and 400000 differ by
        // 600000, above the limit of 429496, so they become 100000 and 40000, and the result is
        // 6000.
        unpacked /= 10;
        packed /= 10;
    }
    return static_cast<std::uint16_t>((unpacked - packed) * 10000u / unpacked);
}

void print_file_line(int status, const std::string& path) {
    std::string name = printable_name(name_part(path));
    std::uint16_t ratio = saving_ratio(totals.unpacked_len, totals.packed_len);
    // The name is padded or cut to 20 columns, which keeps the sizes aligned whatever its length.
    std::printf("\r%-*.*s [%8lu] [%8lu] [%2u.%02u%%]", 20, 20, name.c_str(),
                static_cast<unsigned long>(totals.unpacked_len), static_cast<unsigned long>(totals.packed_len),
                static_cast<unsigned>(ratio / 100), static_cast<unsigned>(ratio % 100));
    // A plain success is spelled out only when verifying; elsewhere a line without a status means
    // OK.
    if (settings.command == CMD_VERIFY || status != 0) std::printf(" [%s]", status_text(status));
    std::printf("\n");
    if (status_fails(status, settings.command)) note_file_failed();
    totals.total_unpacked += totals.unpacked_len;
    totals.total_packed += totals.packed_len;
    ++totals.file_count;
}

std::int64_t clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void start_run_clock() { run_clock = clock_seconds(); }

void print_totals_line_for(std::int32_t t) {
    // A clock set back during the run would give a negative time; show 0.
    if (t < 0) t = 0;
    std::uint16_t ratio = saving_ratio(totals.total_unpacked, totals.total_packed);
    // The count, its label and eight blanks fill 20 columns, so the sizes stand under those of the
    // file lines. An elapsed 3725 seconds shows as 1h 2m 5s.
    std::printf("\n%4u file(s)%-*s [%8lu] [%8lu] [%2u.%02u%%] [%luh %lum %lus]\n",
                static_cast<unsigned>(totals.file_count), 8, "",
                static_cast<unsigned long>(totals.total_unpacked), static_cast<unsigned long>(totals.total_packed),
                static_cast<unsigned>(ratio / 100), static_cast<unsigned>(ratio % 100),
                static_cast<unsigned long>((t % 86400) / 3600), static_cast<unsigned long>((t % 3600) / 60),
                static_cast<unsigned long>(t % 60));
}

void print_totals_line() { print_totals_line_for(static_cast<std::int32_t>(clock_seconds() - run_clock)); }

}  // namespace vel
