#include "io/private_temp.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "io/host_names.hpp"

namespace vel {

namespace {

// Blocks every signal for its lifetime, keeping errno.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalBlock() {
        int err = errno;
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = err;
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t old_;
};

// Takes the temporary out of the registry it was entered in; false when it
// is in none.
bool forget(const TempFile& temp) {
    if (!temp.registry) return false;
    auto& paths = temp.registry->paths;
    const std::string& path = temp.path;
    auto it = std::find(paths.begin(), paths.end(), path);
    if (it == paths.end()) return false;
    paths.erase(it);
    return true;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Six characters from [0-9a-z]: over two billion names, tried afresh on a
// clash.
std::string next_suffix(TempRegistry& r) {
    std::uint64_t x = mix(r.seed ^ mix(static_cast<std::uint64_t>(::getpid()) << 20 ^ ++r.calls));
    std::string s(6, '0');
    for (char& c : s) {
        c = "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
        x /= 36;
    }
    return s;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

TempRegistry::TempRegistry() {
    std::random_device device;
    seed = (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

bool make_private_temp(TempRegistry& r, HostNames& names, const std::string& host_dir, std::string_view prefix, TempFile& out) {
    std::string dir = host_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    constexpr int kTries = 100;
    for (int i = 0; i < kTries; ++i) {
        SignalBlock block;
        std::string path = dir + std::string(prefix) + "." + next_suffix(r);
        r.paths.reserve(r.paths.size() + 1);  // no allocation can fail between open and registering
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        r.paths.push_back(path);
        out.path = std::move(path);
        out.fd = fd;
        out.registry = &r;
        names.note_created(out.path);
        return true;
    }
    errno = EEXIST;
    return false;
}

namespace {
bool commit_with(TempFile& temp, const std::string& host_final, bool (HostNames::*rename)(const std::string&, const std::string&),
                 HostNames& names) {
    close_fd(temp.fd);
    // A signal between the rename and the forgetting unlinks a name that is
    // gone: harmless, so only the registry's change is guarded.
    if (!(names.*rename)(temp.path, host_final)) return false;
    SignalBlock block;
    forget(temp);
    temp.path.clear();
    return true;
}
}  // namespace

bool commit_private_temp(HostNames& names, TempFile& temp, const std::string& host_final) {
    return commit_with(temp, host_final, &HostNames::replace, names);
}

bool commit_synced_private_temp(HostNames& names, TempFile& temp, const std::string& host_final) {
    return commit_with(temp, host_final, &HostNames::rename_synced, names);
}

void discard_private_temp(HostNames& names, TempFile& temp) {
    close_fd(temp.fd);
    if (temp.path.empty()) return;
    SignalBlock block;
    if (forget(temp)) names.remove(temp.path);
    temp.path.clear();
}

bool is_private_temp_name(std::string_view name) {
    if (!name.empty() && name.front() == '.') name.remove_prefix(1);
    // "QZVTEMP" + one letter or digit + ".$$$", then nothing or '.' and a suffix.
    constexpr std::size_t kPrefix = 12;
    if (name.size() < kPrefix) return false;
    if (!iequal(name.substr(0, 7), "QZVTEMP")) return false;
    if (!std::isalnum(static_cast<unsigned char>(name[7]))) return false;
    if (name.substr(8, 4) != ".$$$") return false;
    return name.size() == kPrefix || name[kPrefix] == '.';
}

void discard_all_private_temps(TempRegistry& r, HostNames& names) {
    SignalBlock block;
    for (const std::string& path : r.paths) names.remove(path);
    r.paths.clear();
}

void remove_private_temps_now(const TempRegistry& r) noexcept {
    for (const std::string& path : r.paths) ::unlink(path.c_str());
}

}  // namespace vel
