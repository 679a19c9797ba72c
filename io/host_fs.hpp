// The DOS file services on a POSIX host: the directory search over a wildcard
// pattern with an attribute filter, file stamps, and deleting, renaming,
// making directories and making files writable.
//
// Program paths are DOS-like, with '\' or '/' between directories: the file
// set's are upper-cased, while the names typed for what is opened or made
// (the archive, the target and work directories, list files) keep their
// spelling. The host file system is case-sensitive, so every program path is
// resolved to a host path component by component: a name spelled exactly so
// on disk wins, otherwise a name that differs only in case is taken, and a
// name found nowhere is kept as spelled (that is how new files and
// directories get the user's spelling). Host names are never cut to 8.3.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

class HostNames;

// Attribute bits of a directory entry.
inline constexpr std::uint8_t ATTR_NORMAL = 0x00;
inline constexpr std::uint8_t ATTR_READ_ONLY = 0x01;  // this user cannot write the file
inline constexpr std::uint8_t ATTR_HIDDEN = 0x02;     // the name begins with '.'
inline constexpr std::uint8_t ATTR_SYSTEM = 0x04;     // neither a file nor a directory
inline constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t ATTR_ARCHIVE = 0x20;    // a plain file

// A file's stamp: the DOS date and time words of its modification time (local
// time, two-second steps, clamped to 1980..2107) and the same moment at the
// file system's full resolution. Stamps are ordered by the full time.
struct Stamp {
    std::uint16_t date = 0;  // (year - 1980) * 512 + month * 32 + day
    std::uint16_t time = 0;  // hours * 2048 + minutes * 32 + seconds / 2
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;
};

Stamp make_stamp(std::int64_t seconds, std::int32_t nanoseconds);

// Negative when a is older than b, 0 when equal, positive when newer.
int stamp_compare(const Stamp& a, const Stamp& b);

// Which file a name leads to (device and inode).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// What one stat of a file tells the program: its identity, type, size,
// links, permission bits, owner and times.
struct FileFacts {
    FileId id;
    Stamp stamp;  // of the modification time
    std::uint64_t size = 0;
    std::uint64_t links = 0;
    std::uint32_t mode = 0;  // st_mode, type and permission bits
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t atime_sec = 0;
    std::int32_t atime_nsec = 0;
    std::int64_t mtime_sec = 0;
    std::int32_t mtime_nsec = 0;
    bool regular = false;
};

struct DirEntry {
    std::string name;  // as spelled on disk
    std::uint8_t attribute = 0;
    Stamp stamp;
    std::uint64_t size = 0;
    FileId id;
    bool link = false;  // the name is a symbolic link
    // Stamp, size, identity and the read-only bit were looked up; a search
    // for names only leaves them unset for plain files.
    bool looked_at = true;
};

// True when the name holds '*' or '?'.
bool has_wildcards(std::string_view name);

// The DOS rules, without the 8.3 lengths: pattern and name are each split at
// their last '.' into name and extension, and the two fields are matched
// apart, ignoring case. In a field '?' stands for any one character or for
// nothing past the field's end, and '*' for the rest of the field (what
// follows it in the field is not looked at). A pattern without a '.' matches
// only names without one, so "*.*" matches everything and "*" only names
// without an extension.
bool wildcard_match(std::string_view pattern, std::string_view name);

// One directory search (find-first, then find-next). The attribute is
// ATTR_NORMAL for plain files (no directories, no hidden names, nothing
// else; read-only files are found) or ATTR_DIRECTORY for directories (no
// hidden ones). "." and ".." are never returned. Entries come sorted by their
// upper-cased names, then by their spelling, so that every run over the same
// tree meets them in the same order.
class DirSearch {
public:
    // Searches the directory part of a program path for its name part. A
    // name part without wildcards is looked up like any program path.
    bool find_first(HostNames& names, const std::string& pattern, std::uint8_t attribute);
    // Searches a host directory ("" for the current one, else ending in '/').
    // A name without wildcards is found in any case (io/host_names.hpp).
    bool find_first_in(HostNames& names, const std::string& host_dir, const std::string& name_pattern,
                       std::uint8_t attribute);
    // The same for a walk that wants the names of plain files only: a name
    // the listing shows as a plain file is taken as one without a look at
    // it (looked_at is clear; host_entry gives the rest when it is wanted).
    bool find_names_in(HostNames& names, const std::string& host_dir, const std::string& name_pattern);
    bool find_next();

    const DirEntry& entry() const { return entries_[pos_]; }
    // The host directory searched, "" or ending in '/'.
    const std::string& host_dir() const { return host_dir_; }
    std::string entry_host_path() const { return host_dir_ + entry().name; }
    void clear();

private:
    bool search_in(HostNames& names, const std::string& host_dir, const std::string& name_pattern,
                   std::uint8_t attribute, bool names_only);

    std::string host_dir_;
    std::vector<DirEntry> entries_;
    std::size_t pos_ = 0;
};

// ---- Host paths ---------------------------------------------------------------

// Program paths become host paths in io/host_names.hpp.

// The host directory part ("" or ending in '/') and the last component.
std::string host_dir_of(const std::string& host);
std::string host_name_of(const std::string& host);

// ---- Services on host paths ---------------------------------------------------

// Fills the entry from the file that the host path names (following a
// symbolic link); false when nothing is there.
bool host_entry(const std::string& host, DirEntry& entry);
bool host_is_directory(const std::string& host);
bool host_exists(const std::string& host);  // any entry, even a broken link
// The bare system calls; io/host_names.hpp enters what they change into its
// remembered listings.
bool host_unlink(const std::string& host);
bool host_mkdir(const std::string& host);
bool host_rename(const std::string& from, const std::string& to);
// Forces a file's contents to the disk; false only when the disk reports a
// failure.
bool host_sync_to_disk(const std::string& host);
// Starts the writing to the disk of the file open on fd, of the bytes from
// offset on, length of them (0: to the end); the wait
// (host_finish_writeback) reports what fails.
void host_start_writeback(int fd, std::uint64_t offset = 0, std::uint64_t length = 0);
// Waits until the contents of the file open on fd are on the disk and closes
// fd; false only when the disk reports a failure.
bool host_finish_writeback(int fd);
// Waits until everything written to the file system that holds the file open
// on fd is on the disk (syncfs; fd stays open). true only when the system
// did so and reported no write-back error on that file system since fd was
// opened; false when it cannot tell (no syncfs, or any error), which the
// caller answers by waiting for each of its files apart.
bool host_sync_file_system(int fd);
// Adds the owner's read and write permission.
bool host_make_writable(const std::string& host);
// Gives a file the program has just made the permission bits of another
// (plus the owner's read and write); false when either fails.
bool host_copy_mode(const std::string& from, const std::string& to);
// Gives a file the program has just made (an output's temporary, opened
// without following a link) the permission bits of another, exactly, its
// access and modification times when with_times is set, and its owner and
// group where the process may give them; whenever the owner or group cannot
// be kept, the setuid and setgid bits are dropped. false when a step failed.
bool host_copy_attributes(const std::string& from, const std::string& to, bool with_times);
// The same on the file open on fd, which the caller opened with
// host_open_made (read-only, without following a link) and keeps.
bool host_copy_attributes_to(const std::string& from, int fd, bool with_times);
int host_open_made(const std::string& host);
// The same from what an earlier look at the source found. The owner and
// group are given whatever they are (a file the program made is its own, so
// giving it its present owner succeeds), which spares a look at the made
// file. false when a step failed.
bool host_copy_attributes_from(const FileFacts& from, int fd, bool with_times);
// The facts of the file open on fd; false when fstat fails.
bool host_fd_facts(int fd, FileFacts& facts);
// The stamp and identity of the file the host path leads to.
bool host_stamp(const std::string& host, Stamp& stamp, FileId& id);
// The same for the file open on fd.
bool host_fd_stamp(int fd, Stamp& stamp, FileId& id);

// A descriptor the holder owns: closed when the holder goes, on every way
// out (a fatal error included), unless release() handed it on.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the one held, if any, and holds fd.
    void reset(int fd = -1);
    // Gives up the descriptor without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

}  // namespace vel
