/*
 * Holds the help text and prints it, the banner and the version to standard output. The two usage
 * functions end the run by throwing RunEnd, which vel_main catches to flush the output and return
 * the code, while the banner and version functions return to their caller.
 */
#include "cli/usage.hpp"

#include <cstdio>

#include "io/fatal.hpp"

namespace vel {

const char* const kUsageText =
    "USAGE: VEL <COMMAND> [-OPTION(S)] [<FILE(S)> | @LISTFILE>]\n"
    "\n"
    "<NON-ARCHIVE COMMANDS>  p: Pack   u: Unpack   v: Verify\n"
    "\n"
    "<ARCHIVE COMMANDS>\n"
    " a <arcfile>: Add to archive        e <arcfile>: Extract from archive\n"
    " c <arcfile>: Create archive        l <arcfile>: List & verify archive\n"
    " d <arcfile>: Delete from archive   x <arcfile>: eXtract with full pathname\n"
    "\n"
    "<OPTIONS>\n"
    "-f: (puv) non-archive File type    -t: (pue) Target/base directory\n"
    "     f<a|d|l|m|p|s>                     t<dir>\n"
    "-k: (puvace) Key protect file      -u: (p) Update files in target directory\n"
    "     k<n> (n=0-0xFFFF)             -v  (p) Verify CRC's during self-extract\n"
    "                                   -w: (all) Work directory\n"
    "-m: (pac) compression Method            w<dir>\n"
    "     m<0|1|2>                      -x: (p) 68000 eXec address offset\n"
    "-r: (all) Recurse subdirectories        x<n> (n=0-0xFFFFFFFF)\n";

// Forms are padded to 12 columns when printed; a longer one would push its meaning out of line.
const HostUsageLine kHostUsageLines[] = {
    {"--", "ends the options: every later argument is a file name"},
    {"/<path>", "a path, not an option, when it holds a second / or names a file or directory"},
    {"-h, --help", "prints this text"},
    {"--version", "prints the name and version"},
    {"-b", "(pac) best packing: the smallest stream of the format, slower"},
    {"-z, -zc", "(p) size report: NAME.html beside each packed file; -zc adds both methods"},
    {"exit codes", "0 every file done, 1 fatal error, 2 some file failed"},
};
// Computed here because the header declares the array without a bound, so sizeof works only after
// the rows; the seven above give 7.
const unsigned kHostUsageLineCount = sizeof kHostUsageLines / sizeof kHostUsageLines[0];

void print_banner() { std::printf("%s %s  packer and archiver for retro machines\n\n", kProductName, kProductVersion); }

void usage() {
    std::fputs(kUsageText, stdout);
    throw RunEnd{0};
}

void usage_with_host_additions() {
    std::fputs(kUsageText, stdout);
    // The usage text ends with a line break, so the leading one here leaves an empty line.
    std::printf("\n<ON THIS HOST>\n");
    for (unsigned i = 0; i < kHostUsageLineCount; ++i)
        std::printf("%-12s %s\n", kHostUsageLines[i].form, kHostUsageLines[i].meaning);
    throw RunEnd{0};
}

// vel_main calls this outside its try block, so a RunEnd thrown here would not be caught there.
void print_version() { std::printf("%s %s\n", kProductName, kProductVersion); }

}  // namespace vel
