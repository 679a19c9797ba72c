#include "cli/command_line.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cli/run_settings.hpp"
#include "io/fatal.hpp"

namespace vel {

namespace {
std::vector<std::string> remaining_files;

constexpr const char* kCommandLetters = "PUVACDELX";
constexpr const char* kTypeLetters = "ADLMPS";
constexpr const char* kOptionLetters = "FKMTWERVUSB";
constexpr const char* kValueLetters = "FKMTWE";
const char* const kStubPrefix[] = {"AM", "", "", "MC68", "EXE", "ST"};

// A directory always ends in a separator; '/' counts as one on this host.
void end_directory_with_backslash(std::string& dir) {
    if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir.push_back('\\');
}
}  // namespace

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

std::size_t letter_index(const char* list, char letter) {
    std::size_t n = std::strlen(list);
    if (letter == '\0') return n;
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const char* hit = std::strchr(list, up);
    return hit ? static_cast<std::size_t>(hit - list) : n;
}

void upcase_in_place(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void usage() {
    std::fputs(kUsageText, stdout);
    throw RunEnd{0};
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
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            base = 16;
            i += 2;
        } else {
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
    value = negative ? (~v + 1) : v;
    return true;
}

void apply_archive_extension(std::string& name) {
    std::size_t dot = name.rfind('.');
    std::size_t sep = name.find('\\');
    std::size_t d = dot == std::string::npos ? 0 : dot + 1;
    std::size_t b = sep == std::string::npos ? 0 : sep + 1;
    if (d <= b) name += ".QZV";
}

const std::vector<std::string>& file_arguments() { return remaining_files; }

void parse_command_line(const std::vector<std::string>& args) {
    RunSettings& s = settings;
    const int argc = static_cast<int>(args.size());
    remaining_files.clear();

    // The command.
    if (s.arg_index >= argc) usage();
    const std::string& cmd = args[static_cast<std::size_t>(s.arg_index)];
    if (cmd.size() > 1) fatal_error(ERR_BAD_COMMAND, cmd);
    std::size_t command = letter_index(kCommandLetters, cmd.empty() ? '\0' : cmd[0]);
    if (command >= 9) fatal_error(ERR_BAD_COMMAND, cmd);
    s.command = static_cast<std::uint16_t>(command);
    ++s.arg_index;
    if (command >= CMD_ADD) {
        if (s.arg_index >= argc) usage();
        s.archive_name = args[static_cast<std::size_t>(s.arg_index)];
        ++s.arg_index;
        upcase_in_place(s.archive_name);
        apply_archive_extension(s.archive_name);
        s.archive_command = true;
    }

    // The options, up to the first file argument.
    while (s.arg_index < argc) {
        const std::string& arg = args[static_cast<std::size_t>(s.arg_index)];
        if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) break;
        char letter_char = arg.size() > 1 ? arg[1] : '\0';
        std::size_t letter = letter_index(kOptionLetters, letter_char);
        if (letter >= std::strlen(kOptionLetters)) fatal_error(ERR_BAD_OPTION, arg);
        char option = kOptionLetters[letter];
        std::string value;
        if (std::strchr(kValueLetters, option)) {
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
                if (s.archive_command) break;
                std::size_t type = value.size() == 1 ? letter_index(kTypeLetters, value[0]) : 6;
                if (type >= 6) fatal_error(ERR_BAD_FILE_TYPE, value);
                s.file_type = static_cast<std::uint16_t>(type);
                s.stub_name = std::string(kStubPrefix[type]) + "_";
                break;
            }
            case 'K':
                if (read_number(value, number)) s.key = static_cast<std::uint16_t>(number);
                if (s.key == 0) fatal_error(ERR_BAD_KEY, value);
                break;
            case 'M':
                if (read_number(value, number)) s.method = static_cast<std::int16_t>(number);
                if (s.method < 0 || s.method > 2 || (s.method == 0 && s.command == CMD_PACK))
                    fatal_error(ERR_BAD_METHOD, value);
                break;
            case 'T':
            case 'W': {
                std::string& dir = option == 'T' ? s.target_dir : s.work_dir;
                dir = value;
                upcase_in_place(dir);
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
            case 'B': s.best = true; break;
            default: break;
        }
        ++s.arg_index;
    }
    for (int i = s.arg_index; i < argc; ++i) remaining_files.push_back(args[static_cast<std::size_t>(i)]);

    // What follows from the options.
    if (s.method == 1) {
        s.stub_name += "1";
        s.window_size = 32768;
        s.max_match = 4096;
    } else if (s.method == 2) {
        s.stub_name += "2";
        s.window_size = 4096;
        s.max_match = 255;
    }
    if (s.file_type == TYPE_LYNX) {
        s.self_verify = false;
        s.key = 0;
    }
    if (s.key != 0) s.stub_name += "K";
    if (s.self_verify) s.stub_name += "V";
    s.stub_name += ".BIN";
}

}  // namespace vel
