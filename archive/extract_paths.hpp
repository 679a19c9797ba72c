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

// Tells whether a symbolic link along a member's output path, below the
// base (the target directory, or the current directory when there is
// none), leads out of the base or nowhere. Levels that do not exist yet are
// made as directories and are no danger. The base is looked up once, when
// it first exists.
class OutputGuard {
public:
    explicit OutputGuard(std::string target_dir) : target_dir_(std::move(target_dir)) {}
    bool leaves_base(const MemberOutput& out);

private:
    std::string target_dir_;
    std::string base_;  // the base as the host resolves it, once known
};

}  // namespace vel
