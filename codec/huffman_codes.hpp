// Method-1 code tables, and the canonical code assignment that the packer
// (assign_codes) and the unpacker's decoding tables (canonical_codes) share.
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
inline std::uint32_t reverse_bits(std::uint32_t value, int n) {
    std::uint32_t out = 0;
    for (int i = 0; i < n; ++i) {
        out = (out << 1) | (value & 1u);
        value >>= 1;
    }
    return out;
}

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

// Canonical codes from the lengths of entries 0 to count-1: a 32-bit
// accumulator grows by a step that halves after each length, and a code is
// the accumulator's top bits; shorter codes come first, symbols in index
// order within a length. length_of(i) gives entry i's length (0 for none);
// store(i, code) takes entry i's code, reversed, ready for bits that go in
// and come out from bit 0. Lengths that over-fill the code space give codes
// that clash (the unpacker settles those by index order); the accumulator
// then wraps as 32 bits do.
template <class LengthOf, class Store>
void canonical_codes(int count, LengthOf length_of, Store store) {
    std::uint32_t acc = 0;
    std::uint32_t step = 0x80000000u;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < count; ++i) {
            if (static_cast<int>(length_of(i)) != len) continue;
            store(i, reverse_bits(acc >> (32 - len), len));
            acc += step;
        }
        step >>= 1;
    }
}

// canonical_codes over a packer's table, into its entries.
void assign_codes(CodeTable& table, int count);

}  // namespace vel
