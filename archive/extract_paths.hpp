// Where an extracted member goes, and what keeps it from going anywhere else.
//
// An archive comes from anyone, so its paths are taken apart before they are
// used: a drive and leading separators are dropped, so are "." and ".."
// components and empty ones, and an entry name that holds a separator or a
// drive, or is "." or "..", is refused. Whatever is built stays below the
// base: the target directory, or the current directory when there is none.
// A symbolic link already on disk along the way is followed only when it
// leads to a place inside the base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct stat;

namespace vel {

class HostNames;

struct MemberOutput {
    std::string dirs;   // the directories to make: the base and the member's own
    std::string path;   // dirs followed by the name
    bool stripped = false;  // the stored path had to be changed
    bool refused = false;   // the entry name cannot be used at all
};

// The output of a member stored with the node path and the entry name, for
// extract (with_paths false: the bare name in the target directory) or
// extract with paths. The target directory is empty or ends in a separator.
// A path stored from the root (leading backslash) is recreated below the
// target directory; without one, below the current directory.
MemberOutput member_output(std::string_view node_path, std::string_view name, bool with_paths,
                           const std::string& target_dir);

// Whether the host can take the output at all: every name of its path at
// most the host's longest name, the whole path shorter than its longest
// path. Asked before anything is made, so that a path that cannot be made
// leaves no directories behind.
enum class HostFit { fits, name_too_long, path_too_long };
inline constexpr std::size_t kHostNameMax = 255;   // bytes of one name
inline constexpr std::size_t kHostPathMax = 4095;  // bytes of a whole path
HostFit host_fit(const MemberOutput& out);

// Where a member's output goes on the host: the directory it is made in and
// the name it takes there.
struct OutputPlace {
    std::string host_dir;  // "" (the current directory) or ending in '/'
    std::string name;      // as it is or will be spelled on disk
    // Something stood under the name when the walk looked (false: the name
    // was free then, so nothing there can be the archive or lend its bits).
    bool found = true;
    std::string host_path() const { return host_dir + name; }
};

// Makes and enters the directories of the members' outputs one level at a
// time through directory descriptors (each level is looked up once, in the
// level above it, so a path of n levels costs n steps, however deep), below
// the base: the target directory, made first when missing, or the current
// directory. A level is found by its exact spelling first, then ignoring
// case; a level that is missing is made, and every level below it is then
// new too. A symbolic link already on disk along the way, or where the file
// itself goes, is followed only when it leads to a place inside the base.
class OutputWalk {
public:
    // names: the run's, by which levels are found in any case and which is
    // told of each level made.
    OutputWalk(HostNames& names, std::string target_dir) : names_(names), target_dir_(std::move(target_dir)) {}
    OutputWalk(const OutputWalk&) = delete;
    OutputWalk& operator=(const OutputWalk&) = delete;
    ~OutputWalk();

    // False when a link along the way (or at the file's own name) leads out
    // of the base or nowhere: nothing has been made then. A level that
    // cannot be made or entered is the fatal "Can't Make Dir" with the path
    // cut at that level.
    bool enter(const MemberOutput& out, OutputPlace& place);

private:
    // Walks every level from the target down; leaves the last one open in
    // dir and its host path in host. false as enter's.
    bool walk_levels(const MemberOutput& out, int& dir, std::string& host, bool& made);
    // Whether the kept directory still serves: its path leads to it through
    // no link below the target. dir_now: its status, as just taken.
    bool still_kept(struct stat& dir_now) const;

    HostNames& names_;
    std::string target_dir_;
    std::string base_;  // the base as the host resolves it, once it exists
    // The directory the last walk ended in, kept open: members come node by
    // node, and the next member of the same directories is placed without
    // walking again as long as its host path still leads to that very
    // directory (same device and inode) and none of its levels below the
    // target is a link, so that a level changed on the way (a link put in
    // its place, even one to the directory itself moved elsewhere) sends the
    // member through the full walk.
    std::string last_dirs_;  // its levels as the member spelled them; empty: none kept
    std::string last_host_;
    std::size_t last_target_end_ = 0;  // where the target's part of last_host_ ends
    int last_fd_ = -1;
    std::uint64_t last_dev_ = 0;
    std::uint64_t last_ino_ = 0;
};

}  // namespace vel
