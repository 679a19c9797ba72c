// The names a run finds on the case-sensitive host: program paths resolved
// to host paths component by component (io/host_fs.hpp tells the rules), with
// the listings of the directories read for that, and the entry the file set
// found last, which decides which of two names differing only in case a
// path leads to. A run owns one and passes it to whatever resolves a name or
// changes a directory; a new run starts with a new one.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/host_fs.hpp"

struct stat;

namespace vel {

class HostNames {
public:
    // The host path for a program path: '\' becomes '/', and each component
    // is found as described in io/host_fs.hpp (exact spelling first, then
    // ignoring case, else as spelled). "." and ".." are kept. A trailing
    // separator is kept. The path of the entry the file set found last
    // resolves to that entry without a look at the disk.
    std::string resolve(const std::string& path);

    // The host directory of a program directory ("" or ending in a
    // separator) for a name to be made in it, as resolve gives it for a path
    // in it: the directory of the entry the file set found last is the one
    // the search read, without a look at the disk.
    std::string resolve_directory(const std::string& dir);

    // Tells the resolver which host file a program path names: the file set
    // gives the entry that its directory search found, so that of two names
    // that differ only in case the one found is the one opened.
    void set_spelling_hint(const std::string& path, const std::string& host);

    // The spelling on disk of a name in a directory whose exact spelling is
    // absent: the first of the names that differ from it in case only
    // (passing over directories when files_only is set), or empty.
    std::string case_variant(const std::string& host_dir, const std::string& name, bool files_only = false);
    // The same for a caller that has just taken the directory's status
    // itself (the output walk, checking the directory it keeps open): that
    // status stands for the directory's signature, so the remembered listing
    // is checked without a second look at the directory.
    std::string case_variant(const std::string& host_dir, const struct stat& dir_status, const std::string& name,
                             bool files_only);

    // The services of io/host_fs.hpp that change a directory, entered into
    // its remembered listing.
    bool remove(const std::string& host);
    bool make_directory(const std::string& host);
    // Renames over an existing file in one step: the name never goes missing.
    // A file that is replaced gets the new contents only once they are on the
    // disk (one data sync); a new name is given without waiting for the disk.
    bool replace(const std::string& from, const std::string& to);
    // The same for a caller that knows already whether a file stands under
    // to (the output walk looked for it when it placed the member): only
    // then does the rename wait for the disk.
    bool replace(const std::string& from, const std::string& to, bool to_exists);
    // The same rename for a file whose contents the caller has already forced
    // to the disk (io/output_batch): it does not wait.
    bool rename_synced(const std::string& from, const std::string& to);
    // The stream layer reports the files that it creates, so that the
    // remembered listing of their directory stays current.
    void note_created(const std::string& host);

private:
    struct DirSignature {
        std::int64_t mtime_sec = 0;
        std::int64_t mtime_nsec = 0;
        std::uint64_t size = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const DirSignature&) const = default;
    };
    struct Listing {
        std::string host_dir;
        DirSignature signature;
        // Upper-cased name -> the spellings on disk, sorted.
        std::unordered_map<std::string, std::vector<std::string>> names;
        std::uint64_t last_use = 0;
        bool valid = false;
        // The program changed the directory since the signature was taken:
        // the next use takes it afresh and keeps the listing (every change
        // of ours is in it already), instead of a stat after every change.
        bool own_change = false;
    };
    struct Hint {
        std::string path;  // program path with '/' separators
        std::string host;
        std::string dir;       // its directory part, with '/' separators
        std::string host_dir;  // and the host directory the entry was found in
        // The search has just found host; only a change of this run that
        // takes the name away makes resolve look at the disk for it again.
        bool present = false;
    };

    static bool dir_signature(const std::string& host_dir, DirSignature& sig);
    static bool signature_of(const struct stat& st, DirSignature& sig);
    Listing* find_listing(const std::string& host_dir);
    Listing* current_listing(const std::string& host_dir);
    // sig: the directory's signature as it is now; false: it is no directory.
    Listing* current_listing(const std::string& host_dir, bool is_dir, const DirSignature& sig);
    std::string variant_in(Listing* l, const std::string& host_dir, const std::string& name, bool files_only);
    void note_change(const std::string& host, bool added);
    bool rename_noted(const std::string& from, const std::string& to);

    std::vector<Listing> listings_;
    std::uint64_t use_clock_ = 0;
    Hint hint_;
};

// ---- Services on program paths --------------------------------------------------

bool path_is_directory(HostNames& names, const std::string& path);
bool path_entry(HostNames& names, const std::string& path, DirEntry& entry);
bool delete_file(HostNames& names, const std::string& path);
bool make_directory(HostNames& names, const std::string& path);
bool make_writable(HostNames& names, const std::string& path);
// True when this user cannot write the file.
bool is_read_only(HostNames& names, const std::string& path);

}  // namespace vel
