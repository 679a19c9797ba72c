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

#include <string>
#include <string_view>

namespace vel {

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

// True when a symbolic link along the member's output path, below the base
// (target_dir, or the current directory when it is empty), leads out of the
// base or nowhere. Levels that do not exist yet are made as directories and
// are no danger.
bool output_leaves_base(const MemberOutput& out, const std::string& target_dir);

}  // namespace vel
