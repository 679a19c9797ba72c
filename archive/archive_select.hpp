// The selection: how the names of the file set pick members out of the
// archive directory. Each name is a pattern: its directory part names the
// node (with option r also every node below it), its name part is a wildcard
// pattern for the entries, matched as the file set matches names on disk
// (wildcard_match, io/host_fs.hpp): "*.*" selects every name. Patterns are taken in turn; within one pattern the
// nodes come in directory order and the entries of a node in order. A member
// that two patterns select comes twice.
#pragma once

#include <string>
#include <string_view>

#include "archive/archive_format.hpp"

namespace vel {

class FileSet;

// One walk of the selection over the archive's directory, with the patterns
// that the file set yields (its option r included).
class MemberSelection {
public:
    MemberSelection(const ArchiveState& archive, FileSet& patterns) : archive_(archive), patterns_(patterns) {}

    // Yields the next selected member: its node, its entry and its full name
    // (node path followed by entry name); false when no pattern selects
    // anything more.
    bool next(DirPos& node, DirPos& entry, std::string& full_name);

    // Keep the selection in step with a removal: after the entry at this
    // position was removed the entry that moved into its place comes next;
    // after the node at this position was removed the node that moved into
    // its place is looked at next, from its path on.
    void entry_removed(DirPos entry) { entry_ = entry; }
    void node_removed(DirPos node) {
        node_ = node;
        entry_ = kNone;
    }

private:
    bool node_selected(std::string_view path, std::string_view dir) const;

    const ArchiveState& archive_;
    FileSet& patterns_;
    std::string pattern_;  // the pattern being worked on
    DirPos node_ = kNone;
    DirPos entry_ = kNone;
};

}  // namespace vel
