// The command-line grammar: the command letter, the archive name, the options
// and what the run derives from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel {

// Position of the upper-cased letter in the list, or the list's length when
// it is absent (NUL is never a match).
std::size_t letter_index(const char* list, char letter);

// Reads a number in decimal, octal with a leading 0 or hex with 0x, with an
// optional sign, after leading blanks; stops at the first character that
// does not fit. Returns false when no digit could be read. The value wraps
// modulo 2^64, so a caller keeps the low 16 or 32 bits it needs.
bool read_number(const std::string& text, std::uint64_t& value);

// Appends the archive extension when the name's last '.' does not lie after
// its first separator ('\' or '/'): ".qzv" when the name part (the file's
// own name) holds no upper-case letter, else ".QZV".
void apply_archive_extension(std::string& name);

// On this host an argument that begins with '/' is a path, not an option,
// when it holds a second '/' or names something that exists ("/tmp/x",
// "/etc"); otherwise it is an option ("/r").
bool slash_argument_is_path(const std::string& arg);

// Reads the command, the archive name and the options from args (args[0] is
// the program) into the run settings, then derives the codec limits and the
// stub name. Fatal errors and the usage text end the run. "--" ends the
// options; "-h" or "--help" as the command or an option prints the usage
// text with the host's additions. The archive name, the target and the
// work directory keep the spelling typed.
void parse_command_line(const std::vector<std::string>& args);

// The file arguments left after the options.
const std::vector<std::string>& file_arguments();

}  // namespace vel
