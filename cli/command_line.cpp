/*
 * Turns the argument list into run settings in one pass from left to right: the command letter, an
 * archive name for the archive commands, the options, then the files. parse_command_line moves
 * settings.arg_index past each argument it uses and writes straight into the global settings.
 * Values that depend on several options are worked out after the option loop. The arguments left
 * over go into a file-level list that file_arguments() hands out by reference, so parsing has to
 * come first.
 */
#include "cli/command_line.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cli/run_settings.hpp"
#include "cli/usage.hpp"
#include "io/fatal.hpp"
#include "io/host_fs.hpp"
#include "io/path_parts.hpp"
#include "targets/stub_name.hpp"

namespace vel {

namespace {
std::vector<std::string> remaining_files;

// A letter's position is the command number, so this order must match the driver table and the
// CMD_ constants: 'A' is 3 and 'X' is 8.
constexpr const char* kCommandLetters = "PUVACDELX";
constexpr const char* kTypeLetters = "ADLMPS";
constexpr const char* kOptionLetters = "FKMTWERVUSZB";
// Options that take a value, attached or as the next argument; the other option letters are
// switches.
constexpr const char* kValueLetters = "FKMTWE";

bool is_help_request(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// A directory always ends in a separator; '/' counts as one on this host.
void end_directory_with_backslash(std::string& dir) {
    if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir.push_back('\\');
}
}  // namespace

std::size_t letter_index(const char* list, char letter) {
    std::size_t n = std::strlen(list);
    // strchr would find the list's own terminating NUL, so a NUL letter is answered before the
    // search.
    if (letter == '\0') return n;
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const char* hit = std::strchr(list, up);
    return hit ? static_cast<std::size_t>(hit - list) : n;
}

bool read_number(const std::string& text, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    if (i < text.size() && text[i] == '0') {
        // The prefix counts only when a hex digit follows; "0x" alone is read as octal 0 and stops
        // at the x.
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            base = 16;
            i += 2;
        } else {
            // The leading 0 is not skipped here, so a plain "0" still counts as a digit read;
            // "010" gives 8 and "09" gives 0.
            base = 8;
        }
    }
    std::uint64_t v = 0;
    bool any = false;
    for (; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        if (digit >= base) break;
        v = v * base + digit;
        any = true;
    }
    if (!any) return false;
    // Negation in unsigned arithmetic: "-1" becomes 2^64-1, of which a 16-bit caller keeps 65535.
    value = negative ? (~v + 1) : v;
    return true;
}

void apply_archive_extension(std::string& name) {
    std::size_t dot = name.rfind('.');
    std::size_t sep = name.find_first_of("\\/");
    // Positions are shifted by one so that 0 can mean absent. "out/data" gives d = 0 and b = 4 and
    // gets the extension; "data.x" gives 5 and 0 and is left alone.
    std::size_t d = dot == std::string::npos ? 0 : dot + 1;
    std::size_t b = sep == std::string::npos ? 0 : sep + 1;
    if (d > b) return;
    std::string typed = name_part(name);
    bool upper = typed.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
    name += upper ? ".QZV" : ".qzv";
}

bool slash_argument_is_path(const std::string& arg) {
    // The search starts at 1 to skip the leading slash, and the file system is asked only when
    // there is no second slash.
    return !arg.empty() && arg[0] == '/' && (arg.find('/', 1) != std::string::npos || host_exists(arg));
}

const std::vector<std::string>& file_arguments() { return remaining_files; }

void parse_command_line(const std::vector<std::string>& args) {
    RunSettings& s = settings;
    const int argc = static_cast<int>(args.size());
    // Keeps a repeated parse from adding to the earlier list.
    remaining_files.clear();

    // The command.
    if (s.arg_index >= argc) usage();
    const std::string& cmd = args[static_cast<std::size_t>(s.arg_index)];
    if (is_help_request(cmd)) usage_with_host_additions();
    if (cmd.size() > 1) fatal_error(ERR_BAD_COMMAND, cmd);
    // An empty command becomes NUL, which gives the not-found index 9 and so the same error as an
    // unknown letter.
    std::size_t command = letter_index(kCommandLetters, cmd.empty() ? '\0' : cmd[0]);
    if (command >= 9) fatal_error(ERR_BAD_COMMAND, cmd);
    s.command = static_cast<std::uint16_t>(command);
    ++s.arg_index;
    if (command >= CMD_ADD) {
        if (s.arg_index >= argc) usage();
        // The name keeps the user's spelling: it names a file on this host.
        s.archive_name = args[static_cast<std::size_t>(s.arg_index)];
        if (is_help_request(s.archive_name)) usage_with_host_additions();
        ++s.arg_index;
        apply_archive_extension(s.archive_name);
        s.archive_command = true;
    }

    // The options, up to the first file argument.
    while (s.arg_index < argc) {
        const std::string& arg = args[static_cast<std::size_t>(s.arg_index)];
        if (arg.empty() || (arg[0] != '-' && arg[0] != '/') || slash_argument_is_path(arg)) break;
        if (arg == "--") {
            ++s.arg_index;
            break;
        }
        if (is_help_request(arg)) usage_with_host_additions();
        char letter_char = arg.size() > 1 ? arg[1] : '\0';
        std::size_t letter = letter_index(kOptionLetters, letter_char);
        if (letter >= std::strlen(kOptionLetters)) fatal_error(ERR_BAD_OPTION, arg);
        char option = kOptionLetters[letter];
        std::string value;
        if (std::strchr(kValueLetters, option)) {
            // "-k5" and "-k 5" mean the same. The separate form takes the next argument whatever
            // it begins with, so "-k -1" gives key 65535.
            if (arg.size() == 2) {
                ++s.arg_index;
                if (s.arg_index >= argc) usage();
                value = args[static_cast<std::size_t>(s.arg_index)];
            } else {
                value = arg.substr(2);
            }
            if (value.empty()) fatal_error(ERR_BAD_OPTION);
        }
        std::uint64_t number = 0;
        switch (option) {
            case 'F': {
                // The archive commands accept this option and its value but leave the file type as
                // it was.
                if (s.archive_command) break;
                std::size_t type = value.size() == 1 ? letter_index(kTypeLetters, value[0]) : 6;
                if (type >= 6) fatal_error(ERR_BAD_FILE_TYPE, value);
                s.file_type = static_cast<std::uint16_t>(type);
                break;
            }
            case 'K':
                // The number is cut to 16 bits before the zero test, so 65536 is refused just as 0
                // is.
                if (read_number(value, number)) s.key = static_cast<std::uint16_t>(number);
                if (s.key == 0) fatal_error(ERR_BAD_KEY, value);
                break;
            case 'M':
                if (read_number(value, number)) s.method = static_cast<std::int16_t>(number);
                // Method 0 is refused for packing only; the other commands may run with it.
                if (s.method < 0 || s.method > 2 || (s.method == 0 && s.command == CMD_PACK))
                    fatal_error(ERR_BAD_METHOD, value);
                break;
            case 'T':
            case 'W': {
                // Kept as typed: a directory made from it gets the user's spelling.
                std::string& dir = option == 'T' ? s.target_dir : s.work_dir;
                dir = value;
                end_directory_with_backslash(dir);
                break;
            }
            case 'E':
                if (read_number(value, number)) s.exec_offset = static_cast<std::uint32_t>(number);
                break;
            case 'R': s.recurse = true; break;
            case 'V': s.self_verify = true; break;
            case 'U': s.update = true; break;
            case 'S': s.force_pack = true; break;
            // A size report beside each packed file; -zc adds both methods side by side.
            case 'Z':
                if (arg.size() > 2 && std::toupper(static_cast<unsigned char>(arg[2])) != 'C') fatal_error(ERR_BAD_OPTION, arg);
                s.size_report = arg.size() > 2 ? 2 : 1;
                break;
            case 'B': s.best = true; break;
            default: break;
        }
        ++s.arg_index;
    }
    for (int i = s.arg_index; i < argc; ++i) remaining_files.push_back(args[static_cast<std::size_t>(i)]);

    // What follows from the options.
    if (s.method == 1) {
        // The limits follow from the final method, wherever its option stood. Method 0 leaves both
        // limits as they were.
        s.window_size = 32768;
        s.max_match = 4096;
    } else if (s.method == 2) {
        s.window_size = 4096;
        s.max_match = 255;
    }
    // Must come before the stub name is built, because that name depends on the key and
    // self-verify settings cleared here.
    if (!type_takes_key_and_verify(s.file_type)) {
        s.self_verify = false;
        s.key = 0;
    }
    s.stub_name = stub_name(stub_prefix(s.file_type), s.method, s.key != 0, s.self_verify);
}

}  // namespace vel
