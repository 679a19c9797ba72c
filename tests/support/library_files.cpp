#include "tests/support/library_files.hpp"

#include "tests/support/hunk_file.hpp"
#include "tests/support/pack_corpus.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {

namespace {

void put_long_be(Bytes& b, std::uint32_t v) { append_long_be(b, v); }

// An ST program: the 28-byte header (magic 0x601A, text length, no data, BSS
// or symbols), the text, and a relocation table that holds nothing.
Bytes st_program(const Bytes& text) {
    Bytes p = {0x60, 0x1A};
    put_long_be(p, static_cast<std::uint32_t>(text.size()));
    for (int i = 0; i < 5; ++i) put_long_be(p, 0);
    p.push_back(0);
    p.push_back(0);
    p.insert(p.end(), text.begin(), text.end());
    put_long_be(p, 0);
    return p;
}

// A Lynx record file: a header record, one data record, the end record.
Bytes lynx_file(const Bytes& data) {
    Bytes f = {0, 1, 0x11, 0x22, 0x33, static_cast<std::uint8_t>(data.size()),
               static_cast<std::uint8_t>(data.size() >> 8)};
    f.insert(f.end(), data.begin(), data.end());
    f.insert(f.end(), {3, 0xAA, 0xBB});
    return f;
}

Bytes even(Bytes b) {
    if (b.size() % 2) b.push_back(0);
    return b;
}

}  // namespace

std::vector<LibraryFile> library_programs(std::size_t size, std::uint32_t seed) {
    Bytes com = test_data(size, seed);
    if (com.size() >= 2 && com[0] == 'M' && com[1] == 'Z') com[0] = 0x90;
    return {
        {"PROG.COM", 'p', lib::FileType::pc, com},
        {"PROG.EXE", 'p', lib::FileType::pc, exe_from_image(test_data(size, seed + 1))},
        {"PROG", 'a', lib::FileType::amiga, write_hunk_file({HunkSpec{kHunkCode, 0, false, even(text_bytes(size, seed + 2))}})},
        {"PROG.PRG", 's', lib::FileType::st, st_program(even(text_bytes(size, seed + 3)))},
        {"PROG.BIN", 'm', lib::FileType::m68000, text_bytes(size, seed + 4)},
        {"PROG.LNX", 'l', lib::FileType::lynx, lynx_file(text_bytes(size < 60000 ? size : 60000, seed + 5))},
    };
}

}  // namespace vel::test
