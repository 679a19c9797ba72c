#include "archive/extract_paths.hpp"

#include <filesystem>
#include <vector>

#include "io/host_fs.hpp"
#include "io/path_parts.hpp"

namespace fs = std::filesystem;

namespace vel {

namespace {

bool unsafe_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return true;
    return name.find_first_of("\\/:") != std::string_view::npos;
}

// The host file a program path names: "." for the empty path.
std::string host_of(const std::string& path) {
    std::string host = resolve_host_path(path);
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

bool OutputGuard::leaves_base(const MemberOutput& out) {
    std::error_code ec;
    if (base_.empty()) {
        std::string base_host = host_of(target_dir_);
        if (!fs::exists(base_host, ec)) return false;  // nothing below it exists either
        fs::path real = fs::canonical(base_host, ec);
        if (ec) return true;
        base_ = real.string();
    }
    fs::path base(base_);
    // Each level below the base, then the file itself.
    for (std::size_t i = target_dir_.size(); i < out.dirs.size(); ++i) {
        if (!is_separator(out.dirs[i])) continue;
        std::string host = host_of(out.dirs.substr(0, i));
        if (!link_stays_inside(host, base)) return true;
        if (!fs::exists(fs::symlink_status(host, ec))) return false;
    }
    return !link_stays_inside(host_of(out.path), base);
}

}  // namespace vel
