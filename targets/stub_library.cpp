/*
 * Unpacks the program's built-in stub library and hands out single stubs from it. A bounded bit
 * reader decodes the packed array in memory, the flat result is walked into records, and
 * extract_stub finds a name among them and copies its body. library_stubs decodes and walks on its
 * first call and keeps both results for later ones.
 */
#include "targets/stub_library.hpp"

#include <cstring>
#include <limits>

#include "io/fatal.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

namespace {

// The method-2 bit reader of the in-memory depacker. The bit byte holds a
// sentinel bit below the bits not yet read: a byte b is loaded as
// (b << 1) | 1 and bits leave at the top; when a shift leaves 0 behind, the
// sentinel has gone and the next bit byte is due.
class InMemoryDecoder {
public:
    InMemoryDecoder(const std::uint8_t* in, const std::uint8_t* in_end, std::uint8_t* out,
                    std::uint8_t* out_end)
        : in_(in), in_end_(in_end), start_(out), out_(out), out_end_(out_end) {}

    // Decodes to the final end code; false when a bound stopped it first.
    bool run() {
        bit();  // spare flag
        bit();  // key flag; the library is not keyed
        while (ok_) {
            if (!bit()) {
                literals(1);
                continue;
            }
            unsigned length;
            if (!bit()) {
                length = 4 + bit();
                // A further 1 bit extends the length: 4 becomes 6 or 7, 5 becomes 8 or 9. The 9
                // marks a literal run of 12 to 72 bytes in steps of 4; a copy of 9 uses the byte
                // form below.
                if (bit()) length = (length - 1) * 2 + bit();
                if (length == 9) {
                    literals(12 + 4 * bits(4));
                    continue;
                }
                copy(length, distance());
            } else if (!bit()) {
                copy(2, byte() + 1u);
            } else if (!bit()) {
                copy(3, distance());
            } else {
                unsigned b = byte();
                if (b == 0) {
                    // A 1 bit here goes on with the next chunk. Input that ran out also reads as
                    // zeros and can look like the end, so ok_ decides.
                    if (!bit()) return ok_;
                    continue;
                }
                length = b + 8;
                copy(length, distance());
            }
        }
        return false;
    }

    std::size_t produced() const { return static_cast<std::size_t>(out_ - start_); }

private:
    unsigned byte() {
        if (in_ == in_end_) {
            ok_ = false;
            return 0;
        }
        return *in_++;
    }
    unsigned bit() {
        unsigned t = static_cast<unsigned>(bits_) << 1;
        bits_ = static_cast<std::uint8_t>(t);
        // Byte 0xA5 gives t = 0x14B: bit 8 is returned and 0x4B keeps the other seven bits above
        // the sentinel.
        if (bits_ == 0) {
            t = (byte() << 1) | 1u;
            bits_ = static_cast<std::uint8_t>(t);
        }
        return (t >> 8) & 1u;
    }
    unsigned bits(int n) {
        unsigned v = 0;
        while (n-- > 0) v = (v << 1) | bit();
        return v;
    }
    // Reads a prefix code for h, 0 to 15, then a low byte, giving distances 1 to 4096. Bits 1 0 1
    // 1 0 1 make h = 5, then 2 * 5 + 1 = 11; with byte 0x20 the distance is 11 * 256 + 32 + 1 =
    // 2849.
    unsigned distance() {
        unsigned h = 0;
        if (bit()) {
            unsigned a = bit();
            if (bit()) {
                h = 4 + 2 * a + bit();
                if (!bit()) h = 2 * h + bit();
            } else {
                h = a ? 1 : 2 + bit();
            }
        }
        return h * 256 + byte() + 1;
    }
    void literals(std::size_t n) {
        if (!ok_) return;
        if (static_cast<std::size_t>(in_end_ - in_) < n || static_cast<std::size_t>(out_end_ - out_) < n) {
            ok_ = false;
            return;
        }
        std::memcpy(out_, in_, n);
        in_ += n;
        out_ += n;
    }
    void copy(unsigned length, unsigned dist) {
        if (!ok_) return;
        if (dist > produced() || static_cast<std::size_t>(out_end_ - out_) < length) {
            ok_ = false;
            return;
        }
        const std::uint8_t* from = out_ - dist;
        // Copies byte by byte from the front since the ranges may overlap: distance 1 with length
        // 4 repeats the last byte four times.
        for (unsigned i = 0; i < length; ++i) *out_++ = *from++;
    }

    const std::uint8_t* in_;
    const std::uint8_t* in_end_;
    std::uint8_t* start_;
    std::uint8_t* out_;
    std::uint8_t* out_end_;
    // A lone sentinel, so the first call of bit() loads a byte.
    std::uint8_t bits_ = 0x80;
    bool ok_ = true;
};

}  // namespace

std::uint32_t unpack_in_memory(const std::uint8_t* block, std::size_t block_size, std::uint8_t* dest,
                               std::size_t dest_size, std::size_t* produced, bool* clean) {
    if (produced) *produced = 0;
    if (clean) *clean = false;
    if (block_size < 18) return block_size >= 8 ? load_long_be(block + 4) : 0;
    std::uint32_t length = load_long_be(block + 4);
    InMemoryDecoder d(block + 18, block + block_size, dest, dest + dest_size);
    bool ended = d.run();
    if (produced) *produced = d.produced();
    if (clean) *clean = ended;
    return length;
}

std::vector<std::uint8_t> unpacked_library() {
    std::uint32_t length = load_long_be(kStubLibrary + 4);
    std::vector<std::uint8_t> library(std::size_t{length} + 32);
    std::size_t produced = 0;
    bool clean = false;
    // Passes length, not the vector's size, so output beyond the declared length fails and the 32
    // extra bytes stay unwritten.
    unpack_in_memory(kStubLibrary, kStubLibrarySize, library.data(), length, &produced, &clean);
    if (!clean || produced != length) fatal_error(ERR_INTERNAL, "stub library");
    library.resize(length);
    return library;
}

std::vector<StubRecord> library_records(const std::vector<std::uint8_t>& library) {
    // The records, walked from the first; every step is checked against the
    // library's end.
    std::vector<StubRecord> records;
    const std::uint8_t* p = library.data();
    const std::uint8_t* end = p + library.size();
    while (p < end) {
        const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
        if (!nul) break;
        const auto* n = static_cast<const std::uint8_t*>(nul);
        if (end - n < 3) break;
        std::size_t body = (std::size_t{n[1]} << 8) | n[2];
        // A cut record ends the walk, and those before it are kept. Length bytes 0x01 0x20 mean a
        // body of 288 bytes.
        if (static_cast<std::size_t>(end - (n + 3)) < body) break;
        records.push_back({std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n - p)), n + 3,
                           static_cast<std::uint32_t>(body)});
        p = n + 3 + body;
    }
    return records;
}

const std::vector<StubRecord>& library_stubs() {
    // Must be built before stubs and live as long, since the records point into its buffer.
    static const std::vector<std::uint8_t> library = unpacked_library();
    static const std::vector<StubRecord> stubs = library_records(library);
    return stubs;
}

Stub extract_stub(const std::string& name) {
    for (const StubRecord& r : library_stubs()) {
        if (r.name != name) continue;
        // With the length word counted, a stub may have at most 5114 bytes; a larger one is
        // reported like a missing name.
        if (std::size_t{r.length} + 2 > kStubBufferSize) break;
        return {name, std::vector<std::uint8_t>(r.body, r.body + r.length)};
    }
    fatal_error(ERR_INTERNAL, "no stub " + name + " in the stub library");
}

}  // namespace vel
