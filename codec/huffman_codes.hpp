// Method-1 code tables and the canonical code assignment that the packer and
// the unpacker share.
#pragma once

#include <cstdint>

namespace vel {

// One value class of a code table.
struct CodeEntry {
    std::uint32_t count = 0;       // occurrences; while building, the subtree's weight
    std::uint16_t link = 0xFFFF;   // next entry of this entry's member list
    std::uint32_t code = 0;        // canonical code, held bit-reversed
    std::uint16_t length = 0;      // code length in bits, 0 for no code
};

inline constexpr int kCodeClasses = 16;
inline constexpr std::uint16_t kNoLink = 0xFFFF;

struct CodeTable {
    CodeEntry entry[kCodeClasses];
};

void clear_code_table(CodeTable& table);

// The low n bits of value in reverse order.
std::uint32_t reverse_bits(std::uint32_t value, int n);

// Number of significant bits of v (v at least 1): the value class of v >= 2.
inline int bit_length(std::uint32_t v) {
    int n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Value class of v: v itself for 0 and 1, else its bit length.
inline int value_class(std::uint32_t v) { return v < 2 ? static_cast<int>(v) : bit_length(v); }

// Canonical codes from the lengths of entries 0 to count-1: shorter codes
// first, symbols in index order within a length; each code is stored
// reversed, ready for a writer that puts bits in from bit 0.
void assign_codes(CodeTable& table, int count);

}  // namespace vel
