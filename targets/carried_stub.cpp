#include "targets/carried_stub.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"
#include "targets/stub_library.hpp"

namespace vel {

namespace {

// Enough of a file for any stub behind any load file header a packed
// program of ours can have.
constexpr std::size_t kLookedAt = 65536;

// A byte range of a stub that its packer overwrites.
struct Patched {
    std::uint32_t from, to;
};

// The suffix of a stub name between the underscore and the dot ("1KV").
std::string variant(const std::string& name) {
    const std::size_t u = name.find('_');
    const std::size_t dot = name.find('.');
    if (u == std::string::npos || dot == std::string::npos || dot < u) return {};
    return name.substr(u + 1, dot - u - 1);
}

// Offset of the stub hunk in a packed load file: behind the header, the
// resident library list and the size table; size when there is none.
std::size_t amiga_stub_at(const std::uint8_t* f, std::size_t size) {
    std::size_t at = 0;
    auto next = [&](std::uint32_t& v) {
        if (size - at < 4) return false;
        v = load_long_be(f + at);
        at += 4;
        return true;
    };
    std::uint32_t v = 0;
    if (!next(v) || v != 0x3F3) return size;
    for (;;) {
        if (!next(v)) return size;
        if (v == 0) break;
        if ((size - at) / 4 < v) return size;
        at += std::size_t{v} * 4;
    }
    std::uint32_t first = 0, last = 0;
    if (!next(v) || !next(first) || !next(last) || last < first) return size;
    const std::uint64_t entries = std::uint64_t{last - first} + 1;
    if ((size - at) / 4 < entries) return size;
    return at + static_cast<std::size_t>(entries) * 4;
}

// Where a stub of this name stands in a packed file, and which of its
// bytes its packer patches.
bool placement(const std::string& name, std::uint32_t n, const std::uint8_t* file, std::size_t size,
               std::size_t& at, std::vector<Patched>& patched) {
    patched.clear();
    at = 0;
    const auto prefix = name.substr(0, name.find('_'));
    if (prefix == "COM") return true;
    if (prefix == "MC68") {
        patched.push_back({n - 4, n});
        return n >= 4;
    }
    if (prefix == "ST") {
        patched = {{2, 6}, {10, 14}, {n - 18, n}};
        return n >= 46;
    }
    if (prefix == "EXE") {
        // The header words the packer writes, its parameter area and, for
        // a V stub, the copies of the size words.
        for (std::uint32_t w : {0x02u, 0x04u, 0x0Au, 0x0Cu, 0x0Eu, 0x10u, 0x18u, 0x1Cu, 0x1Eu})
            patched.push_back({w, w + 2});
        patched.push_back({0x20, variant(name).find('V') != std::string::npos ? 0x32u : 0x2Eu});
        return n >= 0x32;
    }
    if (prefix == "AM") {
        at = amiga_stub_at(file, size);
        return at < size;
    }
    return false;
}

bool matches(const std::uint8_t* file, const StubRecord& stub, const std::vector<Patched>& patched) {
    std::uint32_t i = 0;
    for (const Patched& p : patched) {
        if (p.from > i && std::memcmp(file + i, stub.body + i, p.from - i) != 0) return false;
        i = std::max(i, p.to);
    }
    return i >= stub.length || std::memcmp(file + i, stub.body + i, stub.length - i) == 0;
}

}  // namespace

bool CarriedStub::of_type(const char* prefix) const {
    const std::size_t n = std::strlen(prefix);
    return name.size() > n && name.compare(0, n, prefix) == 0 && name[n] == '_';
}

int CarriedStub::method() const {
    const std::string v = variant(name);
    return v.empty() ? 0 : v[0] - '0';
}

bool CarriedStub::keyed() const { return variant(name).find('K') != std::string::npos; }

bool CarriedStub::verifying() const { return variant(name).find('V') != std::string::npos; }

CarriedStub carried_stub(const std::uint8_t* file, std::size_t size, const Stub* run_stub) {
    std::vector<StubRecord> stubs = library_stubs();
    // The stub of the run, should it be one the library does not hold.
    if (run_stub && *run_stub) stubs.insert(stubs.begin(), {run_stub->name, run_stub->body(), run_stub->length()});
    std::vector<Patched> patched;
    for (const StubRecord& stub : stubs) {
        std::size_t at = 0;
        if (!placement(stub.name, stub.length, file, size, at, patched)) continue;
        // A stub with nothing behind it is no packed program.
        if (size - at <= stub.length) continue;
        if (matches(file + at, stub, patched))
            return {stub.name, static_cast<std::uint32_t>(at), stub.length,
                    std::vector<std::uint8_t>(stub.body, stub.body + stub.length)};
    }
    return {};
}

CarriedStub carried_stub(Stream& s, const Stub* run_stub) {
    const std::uint64_t pos = s.tell();
    const std::uint64_t length = s.size();
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(length, kLookedAt)));
    s.seek(0, SeekFrom::start);
    if (!head.empty()) read_block(head.data(), static_cast<std::uint32_t>(head.size()), s);
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    return carried_stub(head.data(), head.size(), run_stub);
}

bool block_suits_stub(Stream& s, const CarriedStub& stub) {
    const std::uint64_t pos = s.tell();
    if (s.size() < pos || s.size() - pos < kPackedHeaderSize + 1) return false;
    std::uint8_t h[kPackedHeaderSize + 1];
    read_block(h, sizeof h, s);
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    if (!std::equal(h, h + 3, kMagic)) return false;
    const int method = h[3] & 3;
    if (method != stub.method()) return false;
    return stream_key_flag(method, h[18]) == stub.keyed();
}

}  // namespace vel
