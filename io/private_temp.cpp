#include "io/private_temp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include "io/host_names.hpp"

namespace vel {

namespace {

TempRegistry::Slot& slot_at(TempRegistry& r, std::size_t index) {
    return r.chunks[index / TempRegistry::kChunkSlots].load(std::memory_order_acquire)
        ->slots[index % TempRegistry::kChunkSlots];
}

// Puts path in a free slot and marks it taken; false (errno ENFILE) when the
// table is full or no chunk can be made.
bool take_slot(TempRegistry& r, const std::string& path, std::size_t& index) {
    for (std::size_t i = r.free_from; i < TempRegistry::kChunks * TempRegistry::kChunkSlots; ++i) {
        std::atomic<TempRegistry::Chunk*>& chunk = r.chunks[i / TempRegistry::kChunkSlots];
        if (!chunk.load(std::memory_order_acquire)) {
            // Made whole before the handler can see it.
            auto* made = new (std::nothrow) TempRegistry::Chunk;
            if (!made) break;
            chunk.store(made, std::memory_order_release);
        }
        TempRegistry::Slot& slot = slot_at(r, i);
        int expected = TempRegistry::kFree;
        if (!slot.state.compare_exchange_strong(expected, TempRegistry::kFilling, std::memory_order_acq_rel)) continue;
        try {
            slot.path = path;
        } catch (...) {
            slot.state.store(TempRegistry::kFree, std::memory_order_release);
            throw;
        }
        // Named, not yet ours: the handler leaves it alone until the file
        // has been made.
        slot.state.store(TempRegistry::kNamed, std::memory_order_release);
        index = i;
        r.free_from = i + 1;
        return true;
    }
    errno = ENFILE;
    return false;
}

// Frees a slot; a handler unlinking its path on another thread finishes first.
void free_slot(TempRegistry& r, std::size_t index) {
    TempRegistry::Slot& slot = slot_at(r, index);
    for (;;) {
        int expected = TempRegistry::kTaken;
        if (slot.state.compare_exchange_weak(expected, TempRegistry::kFree, std::memory_order_acq_rel)) break;
        if (expected == TempRegistry::kFree) break;
        if (expected == TempRegistry::kNamed) {
            slot.state.store(TempRegistry::kFree, std::memory_order_release);
            break;
        }
    }
    if (index < r.free_from) r.free_from = index;
}

// Takes the temporary out of the registry it was entered in; false when it
// is in none.
bool forget(const TempFile& temp) {
    if (!temp.registry) return false;
    auto& paths = temp.registry->paths;
    const std::string& path = temp.path;
    auto it = std::find(paths.begin(), paths.end(), path);
    if (it == paths.end()) return false;
    paths.erase(it);
    free_slot(*temp.registry, temp.slot);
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
    std::uint64_t x = mix(r.seed ^ mix(r.pid << 20 ^ ++r.calls));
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
    pid = static_cast<std::uint64_t>(::getpid());
}

TempRegistry::~TempRegistry() {
    for (auto& chunk : chunks) delete chunk.load(std::memory_order_acquire);
}

bool make_private_temp(TempRegistry& r, HostNames& names, const std::string& host_dir, std::string_view prefix, TempFile& out) {
    std::string dir = host_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    constexpr int kTries = 100;
    for (int i = 0; i < kTries; ++i) {
        std::string path = dir + std::string(prefix) + "." + next_suffix(r);
        r.paths.reserve(r.paths.size() + 1);  // no allocation can fail between open and registering
        // In the table before the file exists, but the handler's only once
        // the exclusive create has made it ours: a signal in between never
        // removes a file of that name that someone else made, and one in
        // the few instructions after the create leaves a private file.
        std::size_t slot = 0;
        if (!take_slot(r, path, slot)) return false;
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            int err = errno;
            free_slot(r, slot);
            errno = err;
            if (errno == EEXIST) continue;
            return false;
        }
        slot_at(r, slot).state.store(TempRegistry::kTaken, std::memory_order_release);
        r.paths.push_back(path);
        out.path = std::move(path);
        out.fd = fd;
        out.registry = &r;
        out.slot = slot;
        names.note_created(out.path);
        return true;
    }
    errno = EEXIST;
    return false;
}

namespace {
template <class Rename>
bool commit_with(TempFile& temp, const std::string& host_final, Rename rename) {
    close_fd(temp.fd);
    // A signal between the rename and the forgetting unlinks a name that is
    // gone: harmless.
    if (!rename(temp.path, host_final)) return false;
    forget(temp);
    temp.path.clear();
    return true;
}
}  // namespace

bool commit_private_temp(HostNames& names, TempFile& temp, const std::string& host_final) {
    return commit_with(temp, host_final,
                       [&](const std::string& from, const std::string& to) { return names.replace(from, to); });
}

bool commit_private_temp(HostNames& names, TempFile& temp, const std::string& host_final, bool final_exists) {
    return commit_with(temp, host_final, [&](const std::string& from, const std::string& to) {
        return names.replace(from, to, final_exists);
    });
}

bool commit_synced_private_temp(HostNames& names, TempFile& temp, const std::string& host_final) {
    return commit_with(temp, host_final,
                       [&](const std::string& from, const std::string& to) { return names.rename_synced(from, to); });
}

void discard_private_temp(HostNames& names, TempFile& temp) {
    close_fd(temp.fd);
    if (temp.path.empty()) return;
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
    for (const std::string& path : r.paths) names.remove(path);
    r.paths.clear();
    for (std::size_t c = 0; c < TempRegistry::kChunks; ++c) {
        if (!r.chunks[c].load(std::memory_order_acquire)) continue;
        for (std::size_t i = 0; i < TempRegistry::kChunkSlots; ++i) free_slot(r, c * TempRegistry::kChunkSlots + i);
    }
}

void remove_private_temps_now(const TempRegistry& r) noexcept {
    for (const auto& chunk : r.chunks) {
        TempRegistry::Chunk* c = chunk.load(std::memory_order_acquire);
        if (!c) continue;
        for (auto& slot : c->slots) {
            int expected = TempRegistry::kTaken;
            if (!slot.state.compare_exchange_strong(expected, TempRegistry::kRemoving, std::memory_order_acq_rel))
                continue;
            ::unlink(slot.path.c_str());
            slot.state.store(TempRegistry::kTaken, std::memory_order_release);
        }
    }
}

}  // namespace vel
