// The stub library: one method-2 packed block in the program's static data
// that unpacks to a flat run of records (name, NUL, big-endian length, body),
// and the stub buffer that holds the stub of the current run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vel {

// The packed library (generated from the stub sources, stubs/).
extern const std::uint8_t kStubLibrary[];
extern const std::size_t kStubLibrarySize;

inline constexpr std::size_t kStubBufferSize = 5116;

// The current stub as a record's tail: the 2-byte big-endian length n, then
// the n stub bytes.
struct StubBuffer {
    std::uint8_t bytes[kStubBufferSize] = {};
    // The name of the stub held; empty until one was extracted.
    std::string held;

    std::uint16_t length() const { return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]); }
    const std::uint8_t* body() const { return bytes + 2; }
    std::uint8_t* body() { return bytes + 2; }
};

inline StubBuffer stub_buffer;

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

// Finds the stub with the given name (exact, case-sensitive) in the library
// and copies its length word and body into the buffer. A name that the
// library does not hold is the fatal internal error, with the name.
void extract_stub(const std::string& name, StubBuffer& buffer = stub_buffer);

// Unpacks a method-2 block that lies whole in memory; returns the unpacked
// length from its header. Reads only that length of the header, skips the
// flag bits, undoes no key and decodes until the chunk end code followed by
// the bit 0. The destination must have room for the unpacked length.
std::uint32_t unpack_in_memory(const std::uint8_t* block, std::uint8_t* dest);

// The same depacker, bounded on both sides: it never reads past the block's
// size, writes past the destination's size or copies from before the
// destination's start. `produced` gets the bytes written; the result is the
// header's unpacked length, and `clean` (when given) tells whether the
// stream ended with its end code within those bounds.
std::uint32_t unpack_in_memory(const std::uint8_t* block, std::size_t block_size, std::uint8_t* dest,
                               std::size_t dest_size, std::size_t* produced, bool* clean = nullptr);

// The PC packers' prefix swap: makes the stub buffer hold the stub named by
// stub_name with its first three characters replaced by prefix ("EXE" or
// "COM"), extracting it only when the prefix changes.
void select_pc_stub(const char* prefix);

}  // namespace vel
