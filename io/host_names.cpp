#include "io/host_names.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "io/path_parts.hpp"

namespace vel {

namespace {

const char* dir_arg(const std::string& host_dir) { return host_dir.empty() ? "." : host_dir.c_str(); }

std::string with_slashes(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

constexpr std::size_t kListingsKept = 8;

}  // namespace

// ---- Remembered directory listings --------------------------------------------
// Finding a name whatever its case means reading its directory. The listing
// of a directory is kept, keyed by its upper-cased names, and used again as
// long as the directory's modification time, size and identity are the same;
// the program's own creations, renames and deletions are entered into it as
// they happen, so that the per-file work of a run does not read a large
// directory again for every file.

bool HostNames::dir_signature(const std::string& host_dir, DirSignature& sig) {
    struct stat st {};
    return ::stat(dir_arg(host_dir), &st) == 0 && signature_of(st, sig);
}

bool HostNames::signature_of(const struct stat& st, DirSignature& sig) {
    if (!S_ISDIR(st.st_mode)) return false;
    sig.mtime_sec = st.st_mtim.tv_sec;
    sig.mtime_nsec = st.st_mtim.tv_nsec;
    sig.size = static_cast<std::uint64_t>(st.st_size);
    sig.device = static_cast<std::uint64_t>(st.st_dev);
    sig.inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

HostNames::Listing* HostNames::find_listing(const std::string& host_dir) {
    for (auto& l : listings_)
        if (l.valid && l.host_dir == host_dir) return &l;
    return nullptr;
}

// The up-to-date listing of a directory, or null when it cannot be read.
HostNames::Listing* HostNames::current_listing(const std::string& host_dir) {
    DirSignature sig;
    bool is_dir = dir_signature(host_dir, sig);
    return current_listing(host_dir, is_dir, sig);
}

HostNames::Listing* HostNames::current_listing(const std::string& host_dir, bool is_dir, const DirSignature& sig) {
    Listing* l = find_listing(host_dir);
    if (!is_dir) {
        if (l) l->valid = false;  // the directory went away
        return nullptr;
    }
    if (l && (l->signature == sig || l->own_change)) {
        l->signature = sig;
        l->own_change = false;
        l->last_use = ++use_clock_;
        return l;
    }
    DIR* d = ::opendir(dir_arg(host_dir));
    if (!d) return nullptr;
    if (!l) {
        if (listings_.size() < kListingsKept) {
            listings_.emplace_back();
            l = &listings_.back();
        } else {
            // An invalid listing has its last use as it was, so stale ones go first.
            l = &*std::min_element(listings_.begin(), listings_.end(), [](const Listing& a, const Listing& b) {
                if (a.valid != b.valid) return !a.valid;
                return a.last_use < b.last_use;
            });
        }
    }
    l->host_dir = host_dir;
    l->signature = sig;
    l->valid = true;
    l->own_change = false;
    l->names.clear();
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        l->names[upcase(name)].push_back(std::move(name));
    }
    ::closedir(d);
    for (auto& [key, spellings] : l->names) std::sort(spellings.begin(), spellings.end());
    l->last_use = ++use_clock_;
    return l;
}

// Enters a change the program made itself into the remembered listing; its
// signature is taken again when the listing is next used.
void HostNames::note_change(const std::string& host, bool added) {
    std::string dir = host_dir_of(host);
    std::string name = host_name_of(host);
    if (!added && host == hint_.host) hint_.present = false;
    Listing* l = find_listing(dir);
    if (!l || name.empty()) return;
    auto& spellings = l->names[upcase(name)];
    auto it = std::lower_bound(spellings.begin(), spellings.end(), name);
    bool present = it != spellings.end() && *it == name;
    if (added && !present) spellings.insert(it, name);
    if (!added && present) spellings.erase(it);
    l->own_change = true;
}

std::string HostNames::case_variant(const std::string& host_dir, const std::string& name, bool files_only) {
    return variant_in(current_listing(host_dir), host_dir, name, files_only);
}

std::string HostNames::case_variant(const std::string& host_dir, const struct stat& dir_status, const std::string& name,
                                    bool files_only) {
    DirSignature sig;
    bool is_dir = signature_of(dir_status, sig);
    return variant_in(current_listing(host_dir, is_dir, sig), host_dir, name, files_only);
}

std::string HostNames::variant_in(Listing* l, const std::string& host_dir, const std::string& name, bool files_only) {
    if (!l) return {};
    auto it = l->names.find(upcase(name));
    if (it == l->names.end()) return {};
    for (const auto& spelling : it->second) {
        if (files_only && host_is_directory(host_dir + spelling)) continue;
        return spelling;
    }
    return {};
}

// ---- Resolving ------------------------------------------------------------------

std::string HostNames::resolve(const std::string& path) {
    std::string p = with_slashes(path);
    if (!hint_.path.empty() && p == hint_.path && (hint_.present || host_exists(hint_.host))) return hint_.host;
    std::string out;
    std::size_t i = 0;
    if (!hint_.dir.empty() && p.size() > hint_.dir.size() && p.compare(0, hint_.dir.size(), hint_.dir) == 0) {
        // Beside the file last found (its destination temporary, say): its
        // directory is the one the search read.
        out = hint_.host_dir;
        i = hint_.dir.size();
    } else if (!p.empty() && p[0] == '/') {
        out.assign(1, '/');  // (not = "/": GCC 12 warns falsely of overlap there)
        i = 1;
    }
    bool parent_exists = true;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string comp = p.substr(i, j - i);
        if (!comp.empty()) {
            if (comp == "." || comp == ".." || !parent_exists) {
                out += comp;
            } else if (host_exists(out + comp)) {
                out += comp;
            } else {
                std::string spelling = case_variant(out, comp);
                if (spelling.empty()) {
                    out += comp;
                    parent_exists = false;
                } else {
                    out += spelling;
                }
            }
            if (j < p.size()) out += '/';
        }
        i = j + 1;
    }
    return out;
}

std::string HostNames::resolve_directory(const std::string& dir) {
    if (!hint_.dir.empty() && with_slashes(dir) == hint_.dir) return hint_.host_dir;
    return resolve(dir);
}

void HostNames::set_spelling_hint(const std::string& path, const std::string& host) {
    hint_.path = with_slashes(path);
    hint_.host = host;
    hint_.present = true;
    std::size_t slash = hint_.path.rfind('/');
    std::size_t host_slash = host.rfind('/');
    if (slash != std::string::npos && host_slash != std::string::npos) {
        hint_.dir = hint_.path.substr(0, slash + 1);
        hint_.host_dir = host.substr(0, host_slash + 1);
    } else {
        hint_.dir.clear();
        hint_.host_dir.clear();
    }
}

// ---- Changes the program makes ----------------------------------------------------

bool HostNames::remove(const std::string& host) {
    if (!host_unlink(host)) return false;
    note_change(host, false);
    return true;
}

bool HostNames::make_directory(const std::string& host) {
    std::string h = host;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (!host_mkdir(h)) return false;
    note_change(h, true);
    return true;
}

bool HostNames::rename_noted(const std::string& from, const std::string& to) {
    if (!host_rename(from, to)) return false;
    note_change(from, false);
    note_change(to, true);
    return true;
}

bool HostNames::replace(const std::string& from, const std::string& to) {
    // New contents that replace a file reach the disk before they take its
    // name, so that a crash or power cut just after the rename cannot leave
    // an empty or partial file where a good one stood. A name that held
    // nothing has nothing to lose, and the rename itself is left to the
    // system's own writing: a crash may undo it, which leaves the old file.
    return replace(from, to, host_exists(to));
}

bool HostNames::replace(const std::string& from, const std::string& to, bool to_exists) {
    if (to_exists && !host_sync_to_disk(from)) return false;
    return rename_noted(from, to);
}

bool HostNames::rename_synced(const std::string& from, const std::string& to) { return rename_noted(from, to); }

void HostNames::note_created(const std::string& host) { note_change(host, true); }

// ---- Services on program paths ------------------------------------------------------

bool path_is_directory(HostNames& names, const std::string& path) { return host_is_directory(names.resolve(path)); }

bool path_entry(HostNames& names, const std::string& path, DirEntry& entry) {
    return host_entry(names.resolve(path), entry);
}

bool delete_file(HostNames& names, const std::string& path) { return names.remove(names.resolve(path)); }

bool make_directory(HostNames& names, const std::string& path) { return names.make_directory(names.resolve(path)); }

bool make_writable(HostNames& names, const std::string& path) { return host_make_writable(names.resolve(path)); }

bool is_read_only(HostNames& names, const std::string& path) {
    DirEntry e;
    return path_entry(names, path, e) && (e.attribute & ATTR_READ_ONLY) != 0;
}

}  // namespace vel
