// Amiga load files for the tests: a writer for hunk files of a chosen shape,
// and a model of the system's loader that says what memory each hunk gets and
// what it holds once the loader has relocated it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kHunkHeader = 0x3F3;
inline constexpr std::uint32_t kHunkCode = 0x3E9;
inline constexpr std::uint32_t kHunkData = 0x3EA;
inline constexpr std::uint32_t kHunkBss = 0x3EB;
inline constexpr std::uint32_t kHunkReloc32 = 0x3EC;
inline constexpr std::uint32_t kHunkSymbol = 0x3F0;
inline constexpr std::uint32_t kHunkDebug = 0x3F1;
inline constexpr std::uint32_t kHunkEnd = 0x3F2;
inline constexpr std::uint32_t kHunkOverlay = 0x3F5;
inline constexpr std::uint32_t kMemChip = 0x40000000;  // bit 30
inline constexpr std::uint32_t kMemFast = 0x80000000;  // bit 31

struct HunkReloc {  // one RELOC32 group
    std::uint32_t target;
    std::vector<std::uint32_t> offsets;
};

struct HunkSpec {
    std::uint32_t type = kHunkCode;  // 0x3E9 code, 0x3EA data, 0x3EB BSS
    std::uint32_t mem_flags = 0;     // bits 30/31 of the size-table entry (and of the id when flags_on_id)
    bool flags_on_id = false;
    Bytes data = {};                 // code/data bytes, padded to longwords by the writer; BSS: none
    std::uint32_t memory_longs = 0;  // size-table entry without flags; 0 = data length (BSS: required)
    std::vector<HunkReloc> relocs = {};  // one HUNK_RELOC32 block after the data when non-empty
    bool symbols = false;            // a HUNK_SYMBOL block after the hunk
    bool debug = false;              // a HUNK_DEBUG block after the hunk
};

// Header (no resident libraries, F = 0, last hunk = count - 1), the size
// table, then the hunks, each ended by 0x3F2. An entry with both memory-flag
// bits set is followed by its extra attribute longword, as the format has it.
Bytes write_hunk_file(const std::vector<HunkSpec>& hunks);

// The system loader's view of a load file: per hunk its memory bytes
// (size-table entry x 4), its contents (data, then zeros up to the memory
// size), relocations applied as if hunk i were loaded at bases[i] (a hunk
// without a base counts as loaded at 0), and the memory flags of its entry.
// On a malformed file `error` says what is wrong and the vectors are empty.
// Any bytes are safe: every count is checked against the file before use and
// no hunk gets more than kMaxHunkMemory bytes.
struct LoadedImage {
    std::vector<std::uint32_t> memory_bytes;
    std::vector<Bytes> hunks;
    std::string error;
    std::vector<std::uint32_t> mem_flags;  // bits 30/31 of each size-table entry
    std::vector<std::uint32_t> types;      // 0x3E9, 0x3EA or 0x3EB (0 when the file gave none)
};
inline constexpr std::uint32_t kMaxHunkMemory = 16u << 20;
LoadedImage load_hunk_file(const Bytes& file, const std::vector<std::uint32_t>& bases);

// Big-endian longwords in and out of byte vectors.
void append_long_be(Bytes& out, std::uint32_t value);
// The longword at offset; 0 when it would run past the end.
std::uint32_t long_be_at(const Bytes& in, std::size_t offset);

}  // namespace vel::test
