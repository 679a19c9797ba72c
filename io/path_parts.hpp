// The parts of a path: the directory part (drive and directories, with the
// trailing separator) and the name part (name and extension). Both '\' and
// '/' separate directories. Host names are taken whole: nothing is cut to the
// DOS lengths, and the extension is the last '.' of the name and what
// follows it.
#pragma once

#include <string>
#include <string_view>

namespace vel {

std::string directory_part(const std::string& path);
std::string name_part(const std::string& path);

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// The standard split: drive ("C:" or empty), directory (up to and including
// the last separator), name and extension (from the last '.' of the name on;
// "." and ".." are names without an extension).
struct PathSplit {
    std::string drive;
    std::string directory;
    std::string name;
    std::string extension;
};
PathSplit split_path(const std::string& path);

// Upper-cases the ASCII letters, as names are taken in.
std::string upcase(std::string_view text);
inline char upcase_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal when the texts differ at most in the case of ASCII letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace vel
