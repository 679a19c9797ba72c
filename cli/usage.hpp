// The usage text, the lines that list what this host adds to it, and the
// name and version of the program.
#pragma once

namespace vel {

inline constexpr const char* kProductName = "VELMORA";
inline constexpr const char* kProductVersion = "2.14";

// The usage text, as the program has always printed it (18 lines).
extern const char* const kUsageText;

// One line of what this host adds: the option or form and what it does.
struct HostUsageLine {
    const char* form;
    const char* meaning;
};
// Every addition, in the order printed; a new host option is one row here.
extern const HostUsageLine kHostUsageLines[];
extern const unsigned kHostUsageLineCount;

// "VELMORA 2.14  packer and archiver for retro machines" and an empty line.
void print_banner();
// Prints the usage text and ends the run with exit code 0.
[[noreturn]] void usage();
// Prints the usage text and the host's additions, then ends the run with 0.
[[noreturn]] void usage_with_host_additions();
// "VELMORA 2.14" on a line of its own.
void print_version();

}  // namespace vel
