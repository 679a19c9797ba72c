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

// Starts a new selection: no current node, no current entry.
void selection_reset();

// Yields the next selected member: its node, its entry and its full name
// (node path followed by entry name); false when no pattern selects anything
// more. The patterns come from file_set_next into source_path.
bool select_next(DirPos& node, DirPos& entry, std::string& full_name);

// Keep the selection in step with a removal: after the entry at this
// position was removed the entry that moved into its place comes next; after
// the node at this position was removed the node that moved into its place
// is looked at next, from its path on.
void selection_entry_removed(DirPos entry);
void selection_node_removed(DirPos node);

}  // namespace vel
