#include "archive/archive_select.hpp"

#include "cli/run_settings.hpp"
#include "fileset/file_set.hpp"
#include "io/host_fs.hpp"
#include "io/path_parts.hpp"
#include "io/stream_slots.hpp"

namespace vel {

namespace {

struct Selection {
    DirPos node = kNone;
    DirPos entry = kNone;
};
Selection selection;

bool node_selected(std::string_view path, std::string_view dir) {
    if (same_member_path(path, dir)) return true;
    return settings.recurse && member_path_begins(path, dir);
}

}  // namespace

void selection_reset() { selection = Selection{}; }

bool select_next(DirPos& node_out, DirPos& entry_out, std::string& full_name) {
    Selection& s = selection;
    for (;;) {
        if (s.node == kNone && s.entry == kNone) {
            if (!file_set_next(slots.source_path)) return false;
            s.node = kRootNode;
        }
        const std::string& pattern = slots.source_path;
        std::string dir = directory_part(pattern);
        std::string name = name_part(pattern);
        std::uint32_t end = directory_size();
        if (s.node >= end) {
            s = Selection{};
            continue;
        }
        if (s.entry != kNone) {
            for (DirPos e = s.entry; !entry_is_end(e); e = next_entry(e)) {
                if (wildcard_match(name, entry_name(e))) {
                    node_out = s.node;
                    entry_out = e;
                    full_name.assign(node_path(s.node));
                    full_name.append(entry_name(e));
                    s.entry = next_entry(e);
                    return true;
                }
            }
            s.node = node_next(s.node);
            s.entry = kNone;
        }
        // The first node from here on that the directory part names.
        DirPos found = end;
        for (DirPos n = s.node; n < end; n = node_next(n)) {
            if (node_selected(node_path(n), dir)) {
                found = n;
                break;
            }
        }
        s.node = found;
        s.entry = found < end ? first_entry(found) : kNone;
        if (found >= end) {
            s = Selection{};
            continue;
        }
    }
}

void selection_entry_removed(DirPos entry) { selection.entry = entry; }

void selection_node_removed(DirPos node) {
    selection.node = node;
    selection.entry = kNone;
}

}  // namespace vel
