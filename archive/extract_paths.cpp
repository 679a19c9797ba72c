#include "archive/extract_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "io/fatal.hpp"
#include "io/host_names.hpp"
#include "io/output_paths.hpp"
#include "io/path_parts.hpp"

namespace fs = std::filesystem;

namespace vel {

namespace {

bool unsafe_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return true;
    return name.find_first_of("\\/:") != std::string_view::npos;
}

// The host file a program path names: "." for the empty path.
std::string host_of(HostNames& names, const std::string& path) {
    std::string host = names.resolve(path);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    return host.empty() ? "." : host;
}

bool inside(const fs::path& p, const fs::path& base) {
    auto b = base.begin(), q = p.begin();
    for (; b != base.end(); ++b, ++q) {
        if (q == p.end() || *q != *b) {
            // A trailing empty element of the base (its final '/') matches all.
            return b->empty() && std::next(b) == base.end();
        }
    }
    return true;
}

// False when the host path is a symbolic link that leads out of the base or
// nowhere; true otherwise.
bool link_stays_inside(const std::string& host, const fs::path& base) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(host, ec);
    if (ec || !fs::is_symlink(status)) return true;
    fs::path real = fs::canonical(host, ec);
    if (ec) return false;
    return inside(real, base);
}

}  // namespace

MemberOutput member_output(std::string_view node_path, std::string_view name, bool with_paths,
                           const std::string& target_dir) {
    MemberOutput out;
    out.refused = unsafe_name(name);
    out.dirs = target_dir;
    if (with_paths) {
        std::string_view rest = node_path;
        // A drive goes, and with a target directory so does the backslash of
        // a path stored from the root: it is recreated below the target.
        std::size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            rest.remove_prefix(colon + 1);
            out.stripped = true;
        }
        std::size_t lead = 0;
        while (lead < rest.size() && is_separator(rest[lead])) ++lead;
        if (lead > 1 || (lead == 1 && (target_dir.empty() || rest[0] != '\\'))) out.stripped = true;
        rest.remove_prefix(lead);
        std::string built;
        while (!rest.empty()) {
            std::size_t sep = 0;
            while (sep < rest.size() && !is_separator(rest[sep])) ++sep;
            std::string_view part = rest.substr(0, sep);
            bool last = sep >= rest.size();
            rest.remove_prefix(last ? sep : sep + 1);
            if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) {
                out.stripped = true;
                continue;
            }
            // A stored path always ends in its separator; one that does not
            // still names a directory.
            if (last) out.stripped = true;
            built.append(part);
            built.push_back(last ? '\\' : node_path[node_path.size() - rest.size() - 1]);
        }
        out.dirs += built;
    }
    out.path = out.dirs;
    out.path.append(name);
    return out;
}

HostFit host_fit(const MemberOutput& out) {
    std::size_t run = 0;
    for (char c : out.path) {
        run = is_separator(c) ? 0 : run + 1;
        if (run > kHostNameMax) return HostFit::name_too_long;
    }
    return out.path.size() > kHostPathMax ? HostFit::path_too_long : HostFit::fits;
}

namespace {

// An open directory descriptor, closed when it goes.
class DirFd {
public:
    explicit DirFd(int fd = -1) : fd_(fd) {}
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd() { reset(-1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    void release() { fd_ = -1; }

private:
    int fd_;
};

bool exists_at(int dir_fd, const std::string& name, struct stat& st) {
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

OutputWalk::~OutputWalk() {
    if (last_fd_ >= 0) ::close(last_fd_);
}

bool OutputWalk::walk_levels(const MemberOutput& out, int& dir_out, std::string& host_out, bool& made) {
    std::string host = host_of(names_, target_dir_);
    if (!target_dir_.empty()) {
        make_dirs(names_, target_dir_);
        host.push_back('/');
    } else {
        host.clear();
    }
    last_target_end_ = host.size();
    DirFd dir(::open(host.empty() ? "." : host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fatal_error(ERR_CANT_MAKE_DIR, target_dir_);
    std::error_code ec;
    if (base_.empty()) {
        fs::path real = fs::canonical(host.empty() ? "." : host, ec);
        if (ec) fatal_error(ERR_CANT_MAKE_DIR, target_dir_);
        base_ = real.string();
    }
    fs::path base(base_);
    made = false;  // a level was made: everything below it is new
    std::size_t from = target_dir_.size();
    for (std::size_t i = from; i < out.dirs.size(); ++i) {
        if (!is_separator(out.dirs[i])) continue;
        std::string name = out.dirs.substr(from, i - from);
        from = i + 1;
        struct stat st {};
        bool there = !made && exists_at(dir.get(), name, st);
        if (!made && !there) {
            std::string spelling = names_.case_variant(host, name, false);
            if (!spelling.empty() && exists_at(dir.get(), spelling, st)) {
                name = spelling;
                there = true;
            }
        }
        if (there && S_ISLNK(st.st_mode) && !link_stays_inside(host + name, base)) return false;
        if (!there) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0) fatal_error(ERR_CANT_MAKE_DIR, out.dirs.substr(0, i + 1));
            names_.note_created(host + name);
            made = true;
        }
        int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) fatal_error(ERR_CANT_MAKE_DIR, out.dirs.substr(0, i + 1));
        dir.reset(next);
        host += name;
        host.push_back('/');
    }
    dir_out = dir.get();
    dir.release();
    host_out = std::move(host);
    return true;
}

bool OutputWalk::still_kept(struct stat& dir_now) const {
    // Every one of the member's own levels is looked at without following:
    // a link put in the place of any of them (even one leading back to the
    // kept directory, moved elsewhere) sends the member through the full
    // walk, which judges the link. The target directory itself may be a
    // link (the base is where it leads): it is followed.
    const std::string& host = last_host_;
    if (host.size() <= last_target_end_) {
        const char* target = host.empty() ? "." : host.c_str();
        return ::stat(target, &dir_now) == 0 && dir_now.st_dev == last_dev_ && dir_now.st_ino == last_ino_;
    }
    std::string level;
    for (std::size_t i = last_target_end_; i < host.size(); ++i) {
        if (host[i] != '/') continue;
        level.assign(host, 0, i);
        if (::lstat(level.c_str(), &dir_now) != 0 || !S_ISDIR(dir_now.st_mode)) return false;
    }
    return dir_now.st_dev == last_dev_ && dir_now.st_ino == last_ino_;
}

bool OutputWalk::enter(const MemberOutput& out, OutputPlace& place) {
    bool made = false;
    bool kept = false;
    // The status of the directory the member goes in, as just taken: it
    // decides whether the kept directory serves, and it stands for the
    // directory's signature when the name is looked up in any case.
    struct stat dir_now {};
    if (last_fd_ >= 0 && out.dirs == last_dirs_) {
        kept = still_kept(dir_now);
    }
    if (!kept) {
        if (last_fd_ >= 0) ::close(last_fd_);
        last_fd_ = -1;
        last_dirs_.clear();
        int fd = -1;
        std::string host;
        if (!walk_levels(out, fd, host, made)) return false;
        if (::fstat(fd, &dir_now) != 0) {
            ::close(fd);
            fatal_error(ERR_CANT_MAKE_DIR, out.dirs);
        }
        last_fd_ = fd;
        last_host_ = std::move(host);
        last_dirs_ = out.dirs;
        last_dev_ = dir_now.st_dev;
        last_ino_ = dir_now.st_ino;
    }
    // A directory made by an earlier member is there now, as the full walk
    // would find it: its names are looked up like any other's.
    fs::path base(base_);
    int dir = last_fd_;
    const std::string& host = last_host_;
    place.host_dir = host;
    place.name = out.path.substr(out.dirs.size());
    struct stat st {};
    bool there = !made && exists_at(dir, place.name, st);
    if (!made && !there) {
        std::string spelling = names_.case_variant(host, dir_now, place.name, true);
        if (!spelling.empty()) {
            place.name = spelling;
            there = exists_at(dir, place.name, st);
        }
    }
    place.found = there;
    return !there || !S_ISLNK(st.st_mode) || link_stays_inside(place.host_path(), base);
}

}  // namespace vel
