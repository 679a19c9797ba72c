/*
 * Walks patterns, nodes and entries as one resumable search, whose place is kept in node_ and
 * entry_ between calls. Both kNone means a new pattern is due; a node without an entry means its
 * path is still to be tested; with both set, the entries are scanned from entry_ on.
 */
#include "archive/archive_select.hpp"

#include "fileset/file_set.hpp"
#include "io/host_fs.hpp"
#include "io/path_parts.hpp"

namespace vel {

bool MemberSelection::node_selected(std::string_view path, std::string_view dir) const {
    if (same_member_path(path, dir)) return true;
    return patterns_.recurse() && member_path_begins(path, dir);
}

bool MemberSelection::next(DirPos& node_out, DirPos& entry_out, std::string& full_name) {
    const ArchiveState& a = archive_;
    for (;;) {
        if (node_ == kNone && entry_ == kNone) {
            if (!patterns_.next(pattern_)) return false;
            node_ = kRootNode;
        }
        std::string dir = directory_part(pattern_);
        std::string name = name_part(pattern_);
        std::uint32_t end = directory_size(a);
        // The size is read afresh on each pass because the caller may remove members between
        // calls; removing the last node leaves node_ equal to it.
        if (node_ >= end) {
            node_ = entry_ = kNone;
            continue;
        }
        if (entry_ != kNone) {
            for (DirPos e = entry_; !entry_is_end(a, e); e = next_entry(a, e)) {
                if (wildcard_match(name, entry_name(a, e))) {
                    node_out = node_;
                    entry_out = e;
                    full_name.assign(node_path(a, node_));
                    full_name.append(entry_name(a, e));
                    // This may be the end-of-entries byte; the next call then finds nothing here
                    // and goes on to the following node.
                    entry_ = next_entry(a, e);
                    return true;
                }
            }
            node_ = node_next(a, node_);
            entry_ = kNone;
        }
        // The first node from here on that the directory part names.
        DirPos found = end;
        for (DirPos n = node_; n < end; n = node_next(a, n)) {
            if (node_selected(node_path(a, n), dir)) {
                found = n;
                break;
            }
        }
        if (found >= end) {
            node_ = entry_ = kNone;
            continue;
        }
        node_ = found;
        entry_ = first_entry(a, found);
    }
}

}  // namespace vel
