/*
 * Gives DOS-style searches, attributes and stamps on top of POSIX calls. A search does its work up
 * front: names are read and matched, sorted, then looked up and filtered by attribute, and
 * find_next only steps an index through the stored entries. Lookups follow symbolic links and feed
 * one routine that turns a stat result into an entry. The functions after the search work on host
 * paths or open descriptors and report failure by their return value, not by throwing. Those that
 * copy attributes set the owner before the mode, and that order must stay.
 */
#include "io/host_fs.hpp"

#include "io/host_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <ctime>

#include "io/path_parts.hpp"

namespace vel {

// ---- Stamps -------------------------------------------------------------------

Stamp make_stamp(std::int64_t seconds, std::int32_t nanoseconds) {
    Stamp s;
    s.seconds = seconds;
    s.nanoseconds = nanoseconds;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    // When no local time can be worked out, the DOS words stay 0. The full time is already stored,
    // so stamp_compare still orders the file.
    if (!localtime_r(&t, &tm)) return s;
    int year = tm.tm_year + 1900;
    if (year < 1980) {
        s.date = 1 * 32 + 1;  // 1 January 1980, 00:00:00
        s.time = 0;
    } else if (year > 2107) {
        // 31 December 2107, 23:59:58, the last moment the words can hold: the year has seven bits
        // (127), and 29 stands for 58 seconds.
        s.date = static_cast<std::uint16_t>(127 * 512 + 12 * 32 + 31);
        s.time = static_cast<std::uint16_t>(23 * 2048 + 59 * 32 + 29);
    } else {
        // 15 March 2024 gives 44 * 512 + 3 * 32 + 15 = 22639. tm_mon counts from 0, hence the + 1.
        s.date = static_cast<std::uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
        // 13:45:31 gives 13 * 2048 + 45 * 32 + 15 = 28079. A leap second (60) is taken as 59, so
        // that the seconds field never passes 29.
        s.time = static_cast<std::uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + std::min(tm.tm_sec, 59) / 2);
    }
    return s;
}

int stamp_compare(const Stamp& a, const Stamp& b) {
    // The DOS words take no part, so two files changed within the same two-second step are still
    // told apart.
    if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
    if (a.nanoseconds != b.nanoseconds) return a.nanoseconds < b.nanoseconds ? -1 : 1;
    return 0;
}

// ---- Wildcards ------------------------------------------------------------------

bool has_wildcards(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

namespace {

// One field of the DOS match. Positions past the end of either text count as
// blanks: '?' matches a blank, a letter does not.
bool field_match(std::string_view pattern, std::string_view name) {
    // Running to the longer length makes leftovers count: "AB?" matches "AB", while "AB" fails on
    // "ABC", where the blank meets 'C'.
    std::size_t n = std::max(pattern.size(), name.size());
    for (std::size_t i = 0; i < n; ++i) {
        char p = i < pattern.size() ? pattern[i] : '\0';
        if (p == '*') return true;
        if (p == '?') continue;
        char c = i < name.size() ? name[i] : '\0';
        if (upcase_char(p) != upcase_char(c)) return false;
    }
    return true;
}

// "A.TAR.GZ" splits into "A.TAR" and "GZ". "NAME." and "NAME" both give an empty extension, so the
// match treats them alike. The results are views into text and live no longer than it does.
void split_at_last_dot(std::string_view text, std::string_view& name, std::string_view& ext) {
    std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) {
        name = text;
        ext = {};
    } else {
        name = text.substr(0, dot);
        ext = text.substr(dot + 1);
    }
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
    std::string_view pn, pe, nn, ne;
    split_at_last_dot(pattern, pn, pe);
    split_at_last_dot(name, nn, ne);
    // With "*.*" against "README" the second '*' meets an empty extension and still matches. With
    // "*" against "A.TXT" the pattern's extension is empty, and its blank fails against 'T'.
    return field_match(pn, nn) && field_match(pe, ne);
}

// ---- Host path helpers ----------------------------------------------------------

std::string host_dir_of(const std::string& host) {
    // The slash stays on, so directory and name can be joined again by plain concatenation:
    // "/a/b.c" gives "/a/" and "b.c".
    std::size_t slash = host.rfind('/');
    return slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
}

std::string host_name_of(const std::string& host) {
    std::size_t slash = host.rfind('/');
    return slash == std::string::npos ? host : host.substr(slash + 1);
}

namespace {

// An empty directory means the current one here, but the system calls do not accept an empty path.
const char* dir_arg(const std::string& host_dir) { return host_dir.empty() ? "." : host_dir.c_str(); }

// lstat does not follow the last link, so a link whose target is gone still counts as present.
bool lstat_ok(const std::string& host) {
    struct stat st {};
    return ::lstat(host.c_str(), &st) == 0;
}

// The entry for a name from what stat says of the file it leads to.
void entry_from_stat(const std::string& name, bool is_link, const struct stat& st, bool read_only, DirEntry& entry) {
    // Clears whatever the entry held before; this also sets looked_at back to true.
    entry = DirEntry{};
    entry.name = name;
    entry.link = is_link;
    entry.stamp = make_stamp(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.id.device = static_cast<std::uint64_t>(st.st_dev);
    entry.id.inode = static_cast<std::uint64_t>(st.st_ino);
    // The status is normally that of a link's target, so a link to a directory counts as a
    // directory. Devices, pipes, sockets and broken links end up as ATTR_SYSTEM, which wanted()
    // turns away.
    if (S_ISDIR(st.st_mode)) {
        entry.attribute = ATTR_DIRECTORY;
    } else if (S_ISREG(st.st_mode)) {
        entry.attribute = ATTR_ARCHIVE;
        if (read_only) entry.attribute |= ATTR_READ_ONLY;
    } else {
        entry.attribute = ATTR_SYSTEM;
    }
    if (!name.empty() && name[0] == '.') entry.attribute |= ATTR_HIDDEN;
}

// The entry's attribute and stamp from the file its name leads to. A
// directory listing tells already whether a name is a link (known_link 0 or
// 1); -1 when it has to be asked.
bool fill_entry(const std::string& host, const std::string& name, DirEntry& entry, int known_link = -1) {
    struct stat lst {};
    struct stat st {};
    bool is_link;
    // A name known not to be a link needs one call and no link test.
    if (known_link == 0) {
        if (::stat(host.c_str(), &st) != 0) return false;
        is_link = false;
    } else {
        if (::lstat(host.c_str(), &lst) != 0) return false;
        is_link = S_ISLNK(lst.st_mode);
        if (!is_link)
            st = lst;
        else if (::stat(host.c_str(), &st) != 0)
            st = lst;  // a broken link is shown as itself
    }
    // Asks the system instead of reading the mode bits, so that the effective user, access lists
    // and read-only mounts are taken into account. Only regular files are asked about, since only
    // they can carry the bit.
    bool read_only = S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, host.c_str(), W_OK, AT_EACCESS) != 0;
    entry_from_stat(name, is_link, st, read_only, entry);
    return true;
}

// The same for a name whose path is too long to be given whole: looked up
// relative to its directory's descriptor, so that the name is still seen
// (and can be reported) although no path can reach it.
bool fill_entry_at(int dir_fd, const std::string& name, DirEntry& entry) {
    struct stat lst {};
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return false;
    bool is_link = S_ISLNK(lst.st_mode);
    // The second lookup runs only for links. When it is not needed, or fails on a broken link, the
    // name's own status is used.
    if (!is_link || ::fstatat(dir_fd, name.c_str(), &st, 0) != 0) st = lst;
    bool read_only = S_ISREG(st.st_mode) && ::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS) != 0;
    entry_from_stat(name, is_link, st, read_only, entry);
    return true;
}

// Hidden and system entries are refused for either kind of search. Otherwise the directory bit
// must agree with what was asked for; the read-only bit plays no part.
bool wanted(const DirEntry& e, std::uint8_t attribute) {
    if (e.attribute & (ATTR_HIDDEN | ATTR_SYSTEM)) return false;
    if (attribute & ATTR_DIRECTORY) return (e.attribute & ATTR_DIRECTORY) != 0;
    return (e.attribute & ATTR_DIRECTORY) == 0;
}

}  // namespace

// ---- Directory search ------------------------------------------------------------

void DirSearch::clear() {
    host_dir_.clear();
    entries_.clear();
    pos_ = 0;
}

bool DirSearch::find_first(HostNames& names, const std::string& pattern, std::uint8_t attribute) {
    clear();
    std::string name = name_part(pattern);
    // Only the directory part is resolved here, since a name with wildcards cannot be looked up as
    // a component.
    if (has_wildcards(name)) return find_first_in(names, names.resolve(directory_part(pattern)), name, attribute);
    if (name.empty() || name == "." || name == "..") return false;
    // A name found nowhere comes back as spelled; the lookup below then fails and the search is
    // empty.
    std::string host = names.resolve(pattern);
    host_dir_ = host_dir_of(host);
    DirEntry e;
    if (fill_entry(host, host_name_of(host), e) && wanted(e, attribute)) entries_.push_back(std::move(e));
    return !entries_.empty();
}

bool DirSearch::find_first_in(HostNames& host_names, const std::string& host_dir, const std::string& name_pattern,
                              std::uint8_t attribute) {
    return search_in(host_names, host_dir, name_pattern, attribute, false);
}

bool DirSearch::find_names_in(HostNames& host_names, const std::string& host_dir, const std::string& name_pattern) {
    return search_in(host_names, host_dir, name_pattern, ATTR_NORMAL, true);
}

bool DirSearch::search_in(HostNames& host_names, const std::string& host_dir, const std::string& name_pattern,
                          std::uint8_t attribute, bool names_only) {
    clear();
    host_dir_ = host_dir;
    // Paths below are made by appending the name, so the directory needs its closing slash; ""
    // stays empty for the current one.
    if (!host_dir_.empty() && host_dir_.back() != '/') host_dir_ += '/';
    if (name_pattern.empty() || name_pattern == "." || name_pattern == "..") return false;
    if (!has_wildcards(name_pattern)) {
        std::string name = name_pattern;
        // The exact spelling wins, and the search for another case, which may have to read the
        // directory, is made only when it is missing.
        if (!lstat_ok(host_dir_ + name)) {
            name = host_names.case_variant(host_dir_, name);
            if (name.empty()) return false;
        }
        DirEntry e;
        if (fill_entry(host_dir_ + name, name, e) && wanted(e, attribute)) entries_.push_back(std::move(e));
        return !entries_.empty();
    }
    DIR* d = ::opendir(dir_arg(host_dir_));
    if (!d) return false;
    std::vector<std::string> names;
    std::vector<std::string> links;
    std::vector<std::string> plain;  // shown as plain files, for a search for names only
    while (dirent* de = ::readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.') continue;  // ".", ".." and hidden names
        if (!wildcard_match(name_pattern, n)) continue;
        // A directory entry type spares a stat of every file when only
        // directories are wanted.
        if ((attribute & ATTR_DIRECTORY) && de->d_type != DT_DIR && de->d_type != DT_LNK && de->d_type != DT_UNKNOWN)
            continue;
        names.emplace_back(n);
        // Only these names need a link test later. DT_UNKNOWN comes from file systems that do not
        // report types in a listing.
        if (de->d_type == DT_LNK || de->d_type == DT_UNKNOWN) links.emplace_back(n);
        if (names_only && de->d_type == DT_REG) plain.emplace_back(n);
    }
    // Both lists were filled in the order of the listing, and the binary searches below need them
    // sorted.
    std::sort(links.begin(), links.end());
    std::sort(plain.begin(), plain.end());
    // Sorted by the upper-cased name, then by the spelling.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // std::move is only a cast here, so upcase reads n before the pair takes its text over.
    for (auto& n : names) keyed.emplace_back(upcase(n), std::move(n));
    // "a.c" and "A.C" share the key "A.C"; the spelling then decides, and "A.C" comes first.
    std::sort(keyed.begin(), keyed.end());
    for (auto& [key, n] : keyed) {
        DirEntry e;
        // The listing's word is enough for these: no stat is made, and stamp, size and identity
        // keep their defaults, which looked_at = false tells the caller.
        if (std::binary_search(plain.begin(), plain.end(), n)) {
            e.name = std::move(n);
            e.attribute = ATTR_ARCHIVE;
            e.looked_at = false;
            entries_.push_back(std::move(e));
            continue;
        }
        int known_link = std::binary_search(links.begin(), links.end(), n) ? -1 : 0;
        // PATH_MAX counts the closing null, so the path itself must be shorter. Longer ones are
        // looked up through the open directory, which is why it is closed only after this loop.
        bool filled = host_dir_.size() + n.size() < PATH_MAX ? fill_entry(host_dir_ + n, n, e, known_link)
                                                             : fill_entry_at(::dirfd(d), n, e);
        // A name that vanished between the listing and this lookup is left out without an error.
        if (filled && wanted(e, attribute)) entries_.push_back(std::move(e));
    }
    ::closedir(d);
    return !entries_.empty();
}

bool DirSearch::find_next() {
    // The index stops at the end, so further calls keep returning false. entry() may be used only
    // after a search call returned true.
    if (pos_ < entries_.size()) ++pos_;
    return pos_ < entries_.size();
}

// ---- Services on host paths --------------------------------------------------------

bool host_entry(const std::string& host, DirEntry& entry) { return fill_entry(host, host_name_of(host), entry); }

bool host_is_directory(const std::string& host) {
    struct stat st {};
    return ::stat(host.empty() ? "." : host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool host_exists(const std::string& host) { return lstat_ok(host); }

bool host_unlink(const std::string& host) { return ::unlink(host.c_str()) == 0; }

// The process's umask takes its bits off 0777. One level is made; the parent must exist.
bool host_mkdir(const std::string& host) { return ::mkdir(host.c_str(), 0777) == 0; }

bool host_rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

namespace {
// File systems that cannot force a file to the disk say so with EINVAL or
// ENOTSUP (or EROFS), which is no failure.
bool sync_failed(int rc, int err) { return rc != 0 && err != EINVAL && err != ENOTSUP && err != EROFS; }

}  // namespace

// Forces a file's contents to the disk; false only when the disk reports a
// failure.
bool host_sync_to_disk(const std::string& host) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // what cannot be opened is left to the system's own writing
    int rc = ::fsync(fd);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return !sync_failed(rc, err);
}

// Where the system lacks this call nothing is started early, and host_finish_writeback does all
// the waiting.
void host_start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    // A start only: the wait reports what fails.
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

bool host_finish_writeback(int fd) {
    // fdatasync leaves out metadata that is not needed to read the contents back, such as the
    // times. The descriptor is closed whatever the result, so the caller must not close it again.
    int rc = ::fdatasync(fd);
    int err = errno;
    ::close(fd);
    return !sync_failed(rc, err);
}

bool host_sync_file_system(int fd) { return ::syncfs(fd) == 0; }

bool host_make_writable(const std::string& host) {
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return false;
    // The mask drops the file type bits from st_mode: 0444 becomes 0644. When nothing would
    // change, chmod is not called, so a file of another owner can still succeed.
    mode_t want = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    return want == (st.st_mode & 07777) || ::chmod(host.c_str(), want) == 0;
}

namespace {
// The permission bits a new file gets.
mode_t creation_mode() {
    // The umask can be read only by setting it, so it is swapped and put back at once. This is
    // done on the first call and the result kept; a later change of umask is not noticed.
    static const mode_t mode = [] {
        mode_t mask = ::umask(022);
        ::umask(mask);
        // A umask of 027 gives 0640.
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}
}  // namespace

bool host_copy_mode(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return false;
    // A source of 0444 gives 0644, which under a umask of 022 is what a new file has, so no chmod
    // is needed.
    mode_t want = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    // The file was made by the program: it has the creation bits already.
    if (want == creation_mode()) return true;
    return ::chmod(to.c_str(), want) == 0;
}

bool host_copy_attributes_to(const std::string& from, int fd, bool with_times) {
    struct stat src {};
    if (::stat(from.c_str(), &src) != 0) return false;
    struct stat made {};
    if (::fstat(fd, &made) != 0 || !S_ISREG(made.st_mode)) return false;
    // The owner first: a change of owner clears the setuid bits.
    bool owner_kept = made.st_uid == src.st_uid && made.st_gid == src.st_gid;
    // Tried only when owner or group differ. A refusal is not counted as a failure; it only costs
    // the setuid and setgid bits below, which would otherwise lend the rights of the wrong owner.
    if (!owner_kept) owner_kept = ::fchown(fd, src.st_uid, src.st_gid) == 0;
    mode_t mode = src.st_mode & 07777;
    if (!owner_kept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    bool ok = ::fchmod(fd, mode) == 0;
    if (with_times) {
        const struct timespec times[2] = {src.st_atim, src.st_mtim};
        // The call stands before "&& ok" so that the times are set even when fchmod failed.
        ok = ::futimens(fd, times) == 0 && ok;
    }
    return ok;
}

bool host_copy_attributes_from(const FileFacts& from, int fd, bool with_times) {
    // The owner first: a change of owner clears the setuid bits.
    bool owner_kept = ::fchown(fd, static_cast<uid_t>(from.uid), static_cast<gid_t>(from.gid)) == 0;
    // The recorded mode holds the file type too; fchmod takes the permission bits only.
    mode_t mode = static_cast<mode_t>(from.mode) & 07777;
    if (!owner_kept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    bool ok = ::fchmod(fd, mode) == 0;
    if (with_times) {
        // These times were recorded earlier, so an access time moved by reading the source since
        // then is not carried over.
        const struct timespec times[2] = {{static_cast<time_t>(from.atime_sec), from.atime_nsec},
                                          {static_cast<time_t>(from.mtime_sec), from.mtime_nsec}};
        ok = ::futimens(fd, times) == 0 && ok;
    }
    return ok;
}

bool host_fd_facts(int fd, FileFacts& facts) {
    struct stat st {};
    // On failure the caller's facts stay untouched; otherwise they are reset and filled from this
    // one status, so they describe a single moment.
    if (::fstat(fd, &st) != 0) return false;
    facts = FileFacts{};
    facts.id.device = static_cast<std::uint64_t>(st.st_dev);
    facts.id.inode = static_cast<std::uint64_t>(st.st_ino);
    facts.stamp = make_stamp(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.links = static_cast<std::uint64_t>(st.st_nlink);
    facts.mode = static_cast<std::uint32_t>(st.st_mode);
    facts.uid = static_cast<std::uint32_t>(st.st_uid);
    facts.gid = static_cast<std::uint32_t>(st.st_gid);
    facts.atime_sec = st.st_atim.tv_sec;
    facts.atime_nsec = static_cast<std::int32_t>(st.st_atim.tv_nsec);
    facts.mtime_sec = st.st_mtim.tv_sec;
    facts.mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
    facts.regular = S_ISREG(st.st_mode);
    return true;
}

// Opening for reading is enough, since fchown, fchmod and futimens go by ownership of the file,
// not by how it was opened. When the last component is a link, the open fails.
int host_open_made(const std::string& host) { return ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

bool host_copy_attributes(const std::string& from, const std::string& to, bool with_times) {
    int fd = host_open_made(to);
    if (fd < 0) return false;
    bool ok = host_copy_attributes_to(from, fd, with_times);
    ::close(fd);
    return ok;
}

namespace {
// Shared by the descriptor and path forms below, so both give the same stamp and identity for a
// file. Neither touches its outputs when the status call fails.
void stamp_from_stat(const struct stat& st, Stamp& stamp, FileId& id) {
    stamp = make_stamp(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
}
}  // namespace

bool host_fd_stamp(int fd, Stamp& stamp, FileId& id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    stamp_from_stat(st, stamp, id);
    return true;
}

bool host_stamp(const std::string& host, Stamp& stamp, FileId& id) {
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return false;
    stamp_from_stat(st, stamp, id);
    return true;
}

void OwnedFd::reset(int fd) {
    // The destructor comes through here with -1; after release() there is nothing left to close.
    // fd must not be the descriptor already held, which would be closed and then kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace vel
