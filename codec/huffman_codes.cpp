#include "codec/huffman_codes.hpp"

namespace vel {

void clear_code_table(CodeTable& table) {
    for (CodeEntry& e : table.entry) e = CodeEntry{};
}

std::uint32_t reverse_bits(std::uint32_t value, int n) {
    std::uint32_t out = 0;
    for (int i = 0; i < n; ++i) {
        out = (out << 1) | (value & 1u);
        value >>= 1;
    }
    return out;
}

void assign_codes(CodeTable& table, int count) {
    std::uint32_t acc = 0;
    std::uint32_t step = 0x80000000u;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < count; ++i) {
            CodeEntry& e = table.entry[i];
            if (e.length != len) continue;
            e.code = reverse_bits(acc >> (32 - len), len);
            acc += step;
        }
        step >>= 1;
    }
}

}  // namespace vel
