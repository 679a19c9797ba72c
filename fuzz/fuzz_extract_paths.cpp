// Arbitrary bytes as a member's stored node path and entry name: the output
// path built from them, the check of what the host can take, and the walk
// that makes and enters its directories, in a private directory whose target
// holds links that lead out of it, into it, and nowhere. Whatever the bytes:
// the output lies below the target, a refused member makes nothing, the walk
// makes directories only below the target and never passes through a link
// that leads out, and nothing crashes or hangs.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/extract_paths.hpp"
#include "io/fatal.hpp"
#include "io/host_names.hpp"

namespace fs = std::filesystem;

namespace {

std::string work;     // the private directory, the current one while fuzzing
std::string outside;  // a sibling of the private directory that must stay empty

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Every entry below the directory, as the host names it, links not followed.
std::size_t count_entries(const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

void lay_out_target() {
    std::error_code ec;
    fs::remove_all(work + "OUT", ec);
    fs::create_directories(work + "OUT/REAL", ec);
    fs::create_directory_symlink(outside, work + "OUT/LNK", ec);
    fs::create_directory_symlink(work + "OUT/REAL", work + "OUT/IN", ec);
    fs::create_symlink(work + "nowhere", work + "OUT/DANGLING", ec);
    fs::create_symlink(outside + "/F", work + "OUT/F", ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static std::string base = fs::temp_directory_path().string() + "/vel-fuzz-paths-XXXXXX";
    if (!mkdtemp(base.data())) std::abort();
    work = base + "/work/";
    outside = base + "/outside";
    fs::create_directories(work);
    fs::create_directories(outside);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(base, ec);
    });
    if (::chdir(work.c_str()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: bit 0 extract with paths, bit 1 into the target directory.
    bool with_paths = data[0] & 1;
    std::string target = (data[0] & 2) ? "OUT\\" : "";
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t nul = rest.find('\0');
    std::string node(rest.substr(0, nul));
    std::string name(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
    // A stored string ends at its NUL.
    name = name.substr(0, name.find('\0'));

    vel::MemberOutput out = vel::member_output(node, name, with_paths, target);
    check(out.path.compare(0, target.size(), target) == 0);
    check(out.path.compare(0, out.dirs.size(), out.dirs) == 0);
    // No level climbs: ".." and "." never stand as a level of what is built.
    std::string_view built = std::string_view(out.dirs).substr(target.size());
    for (std::size_t at = 0; at < built.size();) {
        std::size_t sep = built.find_first_of("\\/", at);
        check(sep != std::string_view::npos);  // every level ends in its separator
        std::string_view level = built.substr(at, sep - at);
        check(!level.empty() && level != "." && level != ".." && level.find(':') == std::string_view::npos);
        at = sep + 1;
    }
    if (out.refused) return 0;

    lay_out_target();
    fs::create_directories(work + "OUT");
    std::size_t outside_before = count_entries(outside);
    std::size_t work_before = count_entries(work);
    if (vel::host_fit(out) != vel::HostFit::fits) {
        check(count_entries(work) == work_before);
        return 0;
    }
    vel::HostNames names;
    vel::OutputWalk walk(names, target);
    vel::OutputPlace place;
    try {
        bool ok = walk.enter(out, place);
        if (ok) {
            // The place is a directory below the base.
            std::error_code ec;
            fs::path real = fs::canonical(place.host_dir.empty() ? "." : place.host_dir, ec);
            check(!ec);
            std::string base = fs::canonical(target.empty() ? work : work + "OUT").string();
            check(real.string().compare(0, base.size(), base) == 0);
        } else {
            check(count_entries(work) == work_before);
        }
    } catch (const vel::FatalError&) {
        // A plain file in the way of a level, say.
    }
    check(count_entries(outside) == outside_before);
    // Without a target the levels are made in the private directory itself.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(work, ec)) {
        std::string n = e.path().filename().string();
        if (n != "OUT") fs::remove_all(e.path(), ec);
    }
    return 0;
}
