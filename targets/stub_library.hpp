// The stub library: one method-2 packed block in the program's static data
// that unpacks to a flat run of records (name, NUL, big-endian length, body),
// and the stubs taken from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vel {

// The packed library (generated from the stub sources, stubs/).
extern const std::uint8_t kStubLibrary[];
extern const std::size_t kStubLibrarySize;

// The most a stub may take with its 2-byte length word.
inline constexpr std::size_t kStubBufferSize = 5116;

// A stub as the library holds it, owned by whoever took it.
struct Stub {
    std::string name;  // the library's name; empty for no stub
    std::vector<std::uint8_t> bytes;

    std::uint32_t length() const { return static_cast<std::uint32_t>(bytes.size()); }
    const std::uint8_t* body() const { return bytes.data(); }
    explicit operator bool() const { return !name.empty(); }
};

// The library unpacked (the fatal internal error should it not unpack whole).
std::vector<std::uint8_t> unpacked_library();

// One record of the unpacked library; body points into it.
struct StubRecord {
    std::string name;
    const std::uint8_t* body;
    std::uint32_t length;
};
// The records of an unpacked library, in its order.
std::vector<StubRecord> library_records(const std::vector<std::uint8_t>& library);

// The records of the program's own library, unpacked once: a constant of
// the program, safe to read from any thread.
const std::vector<StubRecord>& library_stubs();

// The stub with the given name (exact, case-sensitive) in the library. A
// name that the library does not hold is the fatal internal error, with the
// name.
Stub extract_stub(const std::string& name);

// Unpacks a method-2 block that lies whole in memory (skipping the flag
// bits, undoing no key, decoding until the chunk end code followed by the
// bit 0), bounded on both sides: it never reads past the block's
// size, writes past the destination's size or copies from before the
// destination's start. `produced` gets the bytes written; the result is the
// header's unpacked length, and `clean` (when given) tells whether the
// stream ended with its end code within those bounds.
std::uint32_t unpack_in_memory(const std::uint8_t* block, std::size_t block_size, std::uint8_t* dest,
                               std::size_t dest_size, std::size_t* produced, bool* clean = nullptr);

}  // namespace vel
