// Damage in the parts of a packed program that no CRC covers: the stub, its
// patched words, the relocation groups, the hunk header and size table, the
// segment lengths, the record lengths and the block headers. Every single
// flipped bit there must either be refused by unpacking (a status, or the
// fatal "Can't Read") or leave what unpacking gives unchanged; the bytes no
// check can judge (listed per case, and in the README) are passed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "targets/stub_library.hpp"
#include "tests/support/hunk_file.hpp"
#include "tests/support/pack_corpus.hpp"
#include "tests/support/pc_support.hpp"
#include "tests/support/type_runs.hpp"

namespace vel::test {
namespace {

struct Range {
    std::size_t from, to;  // [from, to) of the packed file
};

struct DamageCase {
    const char* name;
    std::uint16_t file_type;
    const char* prefix;
    int method;
    std::uint16_t key;
    bool verify;
    Bytes input;
    // Bytes whose every value could be right, found from the packed file.
    std::vector<Range> (*unjudged)(const Bytes& packed);
};

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The packed streams of the blocks in a file: their CRC covers them.
std::vector<Range> streams(const Bytes& f) {
    std::vector<Range> r;
    for (std::size_t i = 0; i + kPackedHeaderSize <= f.size(); ++i) {
        if (f[i] != 'Q' || f[i + 1] != 'Z' || f[i + 2] != 'V' || (f[i + 3] & 3) == 0 || (f[i + 3] & 3) == 3) continue;
        const std::size_t end = i + kPackedHeaderSize + be32(f, i + 8);
        if (end > f.size()) continue;
        r.push_back({i + kPackedHeaderSize, end});
        i = end - 1;
    }
    return r;
}

bool within(const std::vector<Range>& ranges, std::size_t at) {
    for (const Range& r : ranges)
        if (at >= r.from && at < r.to) return true;
    return false;
}

// The chunk count byte of every method-1 block: the decoder here does not
// count chunks (the method-1 stubs do).
std::vector<Range> chunk_counts(const Bytes& f) {
    std::vector<Range> r;
    for (const Range& s : streams(f))
        if ((f[s.from - kPackedHeaderSize + 3] & 3) == 1) r.push_back({s.from - 1, s.from});
    return r;
}

std::vector<Range> exe_unjudged(const Bytes& f) {
    std::vector<Range> r = chunk_counts(f);
    // The program's own registers, saved in the parameter area, and the
    // overlay behind the block.
    r.push_back({0x1C, 0x28});
    r.push_back({streams(f).back().to, f.size()});
    return r;
}

// The memory-flag bits of a code or data hunk's id, the data of a stored
// hunk and the memory a stored or BSS hunk asks for, the input's own size-table entry kept in a packed hunk,
// and the magic of a packed hunk (damaged, the hunk reads as a stored one).
std::vector<Range> amiga_unjudged(const Bytes& f) {
    std::vector<Range> r = chunk_counts(f);
    const std::size_t first = be32(f, 12), last = be32(f, 16);
    const std::size_t table = 20, stub_at = table + 4 * (last - first + 1);
    std::size_t at = stub_at + 8 + 4 * std::size_t{be32(f, stub_at + 4)} + 4;
    std::size_t entry = table + 4;
    while (at + 4 <= f.size()) {
        const std::uint32_t id = be32(f, at) & 0x3FFFFFFF;
        if (id == 0x3F2) {
            at += 4;
            continue;
        }
        const std::uint32_t longs = be32(f, at + 4);
        if (id == 0x3EB) {
            r.push_back({entry, entry + 4});
            r.push_back({at + 4, at + 8});
            at += 8;
        } else if (f[at + 16] == 'Q' && f[at + 17] == 'Z' && f[at + 18] == 'V') {
            r.push_back({at, at + 1});
            r.push_back({at + 12, at + 19});
            at += 8 + 4 * std::size_t{longs};
        } else {
            // A stored hunk: its data, like an overlay, has no CRC.
            r.push_back({at, at + 1});
            r.push_back({entry, entry + 4});
            r.push_back({at + 8, at + 8 + 4 * std::size_t{longs}});
            at += 8 + 4 * std::size_t{longs};
            // Its relocations: any hunk and any longword of the data could
            // be the one meant.
            while (at + 4 <= f.size() && be32(f, at) == 0x3EC) {
                at += 4;
                while (std::uint32_t n = be32(f, at)) {
                    r.push_back({at + 4, at + 8 + 4 * std::size_t{n}});
                    at += 8 + 4 * std::size_t{n};
                }
                at += 4;
            }
        }
        entry += 4;
    }
    return r;
}

// The BSS length and the absolute flag of a program, and for a file that
// was no program the 18 bytes (they read as those of an absolute program).
std::vector<Range> st_unjudged(const Bytes& f) {
    std::vector<Range> r = chunk_counts(f);
    const std::size_t fields = streams(f).front().from - kPackedHeaderSize - 18;
    if (f[fields + 16] == 0xFF && f[fields + 17] == 0xFF) {
        r.push_back({fields, fields + 18});
    } else {
        r.push_back({fields + 8, fields + 12});
        r.push_back({fields + 16, fields + 18});
    }
    return r;
}

std::vector<Range> m68k_unjudged(const Bytes& f) {
    // The leeway byte: the stub places the stream by it, and nothing in
    // the file ties it to a value.
    std::vector<Range> r = chunk_counts(f);
    const std::size_t block = streams(f).front().from - kPackedHeaderSize;
    r.push_back({block + 16, block + 17});
    return r;
}

std::vector<Range> com_unjudged(const Bytes& f) {
    // The leeway byte is held only to the segment's room.
    std::vector<Range> r = chunk_counts(f);
    const std::size_t block = streams(f).front().from - kPackedHeaderSize;
    r.push_back({block + 16, block + 17});
    return r;
}

std::vector<Range> lynx_unjudged(const Bytes& f) {
    // Type bytes, the bytes of record heads and of type-3 records, and the
    // length of a plain record: any value could be right.
    std::vector<Range> r = chunk_counts(f);
    std::size_t at = 0;
    while (at < f.size()) {
        if (f[at] == 0) {
            r.push_back({at, at + 1});
            ++at;
        } else if (f[at] == 3) {
            r.push_back({at, at + 3});
            at += 3;
        } else if (f[at] == 1) {
            const std::size_t g = f[at + 4] | (f[at + 5] << 8);
            const bool packed = f[at + 6] == 'Q' && f[at + 7] == 'Z' && f[at + 8] == 'V';
            r.push_back({at, at + (packed ? 4 : 6 + g)});
            // Damaged, the magic makes the record read as a plain one.
            if (packed) r.push_back({at + 6, at + 9});
            at += 6 + g;
        } else {
            r.push_back({at, f.size()});
            break;
        }
    }
    return r;
}

Bytes st_header(std::uint32_t text, std::uint32_t data, std::uint32_t bss, std::uint16_t absolute) {
    Bytes h = {0x60, 0x1A};
    for (std::uint32_t v : {text, data, bss, 0u, 0u, 0u}) append_long_be(h, v);
    h.push_back(static_cast<std::uint8_t>(absolute >> 8));
    h.push_back(static_cast<std::uint8_t>(absolute));
    return h;
}

Bytes st_relocated_program() {
    Bytes p = st_header(4000, 800, 256, 0);
    Bytes body = text_bytes(4800, 31);
    p.insert(p.end(), body.begin(), body.end());
    for (std::uint8_t b : {0, 0, 1, 0, 20, 100, 1, 40, 0}) p.push_back(b);
    return p;
}

Bytes exe_with_relocations() {
    const Bytes image = text_bytes(9000, 32);
    Bytes flat(32, 0);
    const std::uint32_t relocs[] = {0, 6, 10, 300, 301 + 1, 2000, 2254, 2600, 8000, 8990};
    auto word = [&](std::size_t at, std::uint16_t v) {
        flat[at] = static_cast<std::uint8_t>(v);
        flat[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    word(0, 0x10);
    word(2, 0);
    word(4, 0x300);
    word(6, 0x100);
    word(8, 0x40);
    word(10, 0x80);
    word(12, static_cast<std::uint16_t>(std::size(relocs)));
    word(14, static_cast<std::uint16_t>(image.size()));
    flat.insert(flat.end(), image.begin(), image.end());
    for (std::uint32_t r : relocs) append_long_be(flat, 0), flat.resize(flat.size() - 4), flat.push_back(r), flat.push_back(r >> 8), flat.push_back(r >> 16), flat.push_back(r >> 24);
    return exe_from_flat(flat, 0, random_bytes(200, 33));
}

std::vector<DamageCase> cases() {
    Bytes com = text_bytes(7000, 34);
    com[0] = 0xE9;
    Bytes lynx = {0};
    for (const Bytes& rec : {text_bytes(3000, 35), Bytes{5, 6, 7, 8, 9}}) {
        lynx.insert(lynx.end(), {1, 0x11, 0x22, 0x33, static_cast<std::uint8_t>(rec.size()),
                                 static_cast<std::uint8_t>(rec.size() >> 8)});
        lynx.insert(lynx.end(), rec.begin(), rec.end());
        lynx.insert(lynx.end(), {3, 0x44, 0x55});
    }
    lynx.push_back(0);
    return {
        {"EXE, relocations and overlay, method 1 V", TYPE_PC, "EXE", 1, 0, true, exe_with_relocations(), exe_unjudged},
        {"EXE, method 2 K", TYPE_PC, "EXE", 2, 0x5A5A, false, exe_from_image(text_bytes(5000, 36)), exe_unjudged},
        {"COM, method 2", TYPE_PC, "COM", 2, 0, false, com, com_unjudged},
        {"COM, method 1 KV", TYPE_PC, "COM", 1, 0x1234, true, com, com_unjudged},
        {"Amiga, packed and stored hunks, method 1", TYPE_AMIGA, "AM", 1, 0, false,
         write_hunk_file({{.data = text_bytes(3000, 37), .relocs = {{0, {0, 8, 100}}, {2, {4}}}},
                          {.type = kHunkData, .data = random_bytes(400, 38), .memory_longs = 120,
                           .relocs = {{0, {0, 12}}}},
                          {.type = kHunkBss, .memory_longs = 64}}),
         amiga_unjudged},
        {"Amiga, method 2 K", TYPE_AMIGA, "AM", 2, 0x77, false,
         write_hunk_file({{.mem_flags = kMemChip, .data = text_bytes(2000, 39)}}), amiga_unjudged},
        {"ST program with relocations, method 2", TYPE_ST, "ST", 2, 0, false, st_relocated_program(),
         st_unjudged},
        {"ST, no program, method 1 V", TYPE_ST, "ST", 1, 0, true, text_bytes(3001, 40), st_unjudged},
        {"68000, method 2 V", TYPE_68000, "MC68", 2, 0, true, text_bytes(4000, 41), m68k_unjudged},
        {"Lynx, method 1", TYPE_LYNX, "", 1, 0, false, lynx, lynx_unjudged},
    };
}

// Unpacks a file; false when it was refused.
bool unpacks(const TypeRun& run, const Bytes& file, Bytes& out) {
    int status = -1;
    try {
        out = unpack_as_type(run, file, &status);
    } catch (const FatalError&) {
        return false;
    }
    return status == ST_OK;
}

TEST(PackedDamage, EveryFlippedBitOutsideTheBlocksIsRefusedOrHarmless) {
    for (const DamageCase& c : cases()) {
        SCOPED_TRACE(c.name);
        TypeRun run = *c.prefix ? type_pack_run(c.file_type, c.prefix, c.method, c.key, c.verify)
                                : type_pack_run(c.file_type, "", c.method, 0, false);
        run.job.exec_offset = c.file_type == TYPE_68000 ? 0x40 : 0;
        const TypePacked p = pack_as_type(run, c.input);
        ASSERT_EQ(p.status, c.input[0] == 'M' && c.file_type == TYPE_PC && c.name[4] == 'r' ? ST_OVERLAY : ST_OK);
        ASSERT_TRUE(p.checked);
        Bytes want;
        ASSERT_TRUE(unpacks(run, p.file, want));
        std::vector<Range> skip = streams(p.file);
        for (const Range& r : c.unjudged(p.file)) skip.push_back(r);
        std::string escaped;
        std::size_t tried = 0;
        for (std::size_t at = 0; at < p.file.size(); ++at) {
            if (within(skip, at)) continue;
            for (int bit = 0; bit < 8; ++bit) {
                Bytes bad = p.file;
                bad[at] ^= static_cast<std::uint8_t>(1 << bit);
                Bytes out;
                ++tried;
                if (unpacks(run, bad, out) && out != want && escaped.size() < 400)
                    escaped += " " + std::to_string(at) + ":" + std::to_string(bit);
            }
        }
        EXPECT_GT(tried, 100u);
        EXPECT_EQ(escaped, "") << "flips that unpacked to something else (offset:bit), in a file of " << p.file.size();
    }
}

}  // namespace
}  // namespace vel::test

namespace vel::test {
namespace {

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put16le(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// The damages met in the field, value for value: each packed file is
// refused, where before it gave [OK] and a wrong file.
TEST(PackedDamage, ValuesThatCannotBeRightAreRefused) {
    struct Case {
        const char* what;
        std::uint16_t file_type;
        const char* prefix;
        Bytes input;
        void (*damage)(Bytes& packed, std::uint32_t stub_length);
    };
    const Case cases[] = {
        {"EXE: a relocation group based beyond the image", TYPE_PC, "EXE", exe_with_relocations(),
         [](Bytes& f, std::uint32_t n) { put16le(f, n + 1, 0x8000); }},
        {"EXE: a relocation count that runs into the padding", TYPE_PC, "EXE", exe_with_relocations(),
         [](Bytes& f, std::uint32_t n) { f[n] = static_cast<std::uint8_t>(f[n] + 3); }},
        {"EXE: groups that no longer end where the stream begins", TYPE_PC, "EXE", exe_with_relocations(),
         [](Bytes& f, std::uint32_t) { put16le(f, 0x28, static_cast<std::uint16_t>(le16(f, 0x28) + 16)); }},
        {"EXE: a page count that takes the overlay into the image", TYPE_PC, "EXE", exe_with_relocations(),
         [](Bytes& f, std::uint32_t) { put16le(f, 4, static_cast<std::uint16_t>(le16(f, 4) + 1)); }},
        {"EXE: less memory than the stub needs", TYPE_PC, "EXE", exe_with_relocations(),
         [](Bytes& f, std::uint32_t) { put16le(f, 0x0A, static_cast<std::uint16_t>(le16(f, 0x0A) - 1)); }},
        {"EXE: a stack below the unpacked image", TYPE_PC, "EXE", exe_with_relocations(),
         [](Bytes& f, std::uint32_t) { put16le(f, 0x0E, static_cast<std::uint16_t>(le16(f, 0x0E) - 2)); }},
        {"Amiga: a table size of 3,623,878,659", TYPE_AMIGA, "AM",
         write_hunk_file({{.data = text_bytes(3000, 50)}}), [](Bytes& f, std::uint32_t) { put32(f, 8, 3623878659u); }},
        {"Amiga: one hunk more in the table than in the file", TYPE_AMIGA, "AM",
         write_hunk_file({{.data = text_bytes(3000, 51)}}), [](Bytes& f, std::uint32_t) {
             put32(f, 8, be32(f, 8) + 1);
             put32(f, 16, be32(f, 16) + 1);
         }},
        {"Amiga: a packed hunk given less memory than it unpacks to", TYPE_AMIGA, "AM",
         write_hunk_file({{.data = text_bytes(3000, 52)}}), [](Bytes& f, std::uint32_t) { put32(f, 24, be32(f, 24) - 1); }},
        {"Amiga: more memory asked for than 32 bits address", TYPE_AMIGA, "AM",
         write_hunk_file({{.data = text_bytes(3000, 55)}, {.type = kHunkBss, .memory_longs = 16}}),
         [](Bytes& f, std::uint32_t) { put32(f, 28, 0x3FFFFFFF); }},
        {"ST: a symbol length of 12,648,448", TYPE_ST, "ST", st_relocated_program(),
         [](Bytes& f, std::uint32_t n) { put32(f, n - 18 + 12, 12648448u); }},
        {"ST: a text length the file does not have", TYPE_ST, "ST", st_relocated_program(),
         [](Bytes& f, std::uint32_t) { put32(f, 2, be32(f, 2) + 2); }},
        {"ST: a BSS length below what the stub needs", TYPE_ST, "ST", st_relocated_program(),
         [](Bytes& f, std::uint32_t) { put32(f, 10, be32(f, 10) - 2); }},
        {"68000: bytes behind the block", TYPE_68000, "MC68", text_bytes(3000, 53),
         [](Bytes& f, std::uint32_t) { f.push_back(0); }},
        {"Lynx: a plain record running past the end", TYPE_LYNX, "",
         [] {
             Bytes l = {1, 0, 0, 0, 5, 0, 1, 2, 3, 4, 5};
             Bytes t = text_bytes(2000, 54);
             l.insert(l.end(), {1, 0, 0, 0, 0xD0, 0x07});
             l.insert(l.end(), t.begin(), t.end());
             return l;
         }(),
         [](Bytes& f, std::uint32_t) { f[5] = 0x40; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TypeRun run = type_pack_run(c.file_type, c.prefix, 1, 0, false);
        const TypePacked p = pack_as_type(run, c.input);
        ASSERT_LT(p.status, ST_CANT_PACK);
        ASSERT_TRUE(p.checked);
        Bytes out;
        ASSERT_TRUE(unpacks(run, p.file, out));
        Bytes bad = p.file;
        c.damage(bad, *c.prefix ? run.stub().length() : 0);
        ASSERT_NE(bad, p.file);
        EXPECT_FALSE(unpacks(run, bad, out));
    }
}

}  // namespace
}  // namespace vel::test
