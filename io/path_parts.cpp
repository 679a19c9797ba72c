/*
 * Splits paths as text, without asking the disk. Both part functions and split_path take their cut
 * from name_start, so the directory part and the name part joined give the path back unchanged.
 */
#include "io/path_parts.hpp"

namespace vel {

namespace {
// Index just past the drive and the directories.
std::size_t name_start(const std::string& path) {
    // "C:X.TXT" has no separator, so its name starts at 2, after the drive; in "C:\A\X.TXT" the
    // last separator, at 4, moves the start to 5.
    std::size_t start = (path.size() >= 2 && path[1] == ':') ? 2 : 0;
    std::size_t sep = path.find_last_of("\\/");
    if (sep != std::string::npos && sep + 1 > start) start = sep + 1;
    return start;
}
}  // namespace

std::string directory_part(const std::string& path) { return path.substr(0, name_start(path)); }

std::string name_part(const std::string& path) { return path.substr(name_start(path)); }

PathSplit split_path(const std::string& path) {
    PathSplit parts;
    std::size_t drive_end = (path.size() >= 2 && path[1] == ':') ? 2 : 0;
    std::size_t start = name_start(path);
    parts.drive = path.substr(0, drive_end);
    parts.directory = path.substr(drive_end, start - drive_end);
    std::string whole = path.substr(start);
    // "A.TAR.GZ" gives "A.TAR" and ".GZ"; a leading dot counts too, so ".RC" has an empty name.
    std::size_t dot = whole.rfind('.');
    if (whole == "." || whole == ".." || dot == std::string::npos) {
        parts.name = whole;
    } else {
        parts.name = whole.substr(0, dot);
        parts.extension = whole.substr(dot);
    }
    return parts;
}

std::string upcase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upcase_char(c);
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upcase_char(a[i]) != upcase_char(b[i])) return false;
    return true;
}

}  // namespace vel
