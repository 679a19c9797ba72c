/*
 * Empties code tables and turns the lengths already in the entries into canonical codes; length 0
 * leaves an entry's code untouched.
 */
#include "codec/huffman_codes.hpp"

namespace vel {

void clear_code_table(CodeTable& table) {
    for (CodeEntry& e : table.entry) e = CodeEntry{};
}

void assign_codes(CodeTable& table, int count) {
    canonical_codes(
        count, [&table](int i) { return table.entry[i].length; },
        [&table](int i, std::uint32_t code) { table.entry[i].code = code; });
}

}  // namespace vel
