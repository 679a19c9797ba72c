// Amiga load files: the packed file's header, size table and hunks, the
// listing, the stored form, the refusals, and round trips that rebuild the
// input; and the memory that the packed file gets from the system's loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/stub_name.hpp"
#include "targets/amiga_hunks.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"
#include "tests/support/capture_stdout.hpp"
#include "tests/support/hunk_file.hpp"
#include "tests/support/type_runs.hpp"
#include "tests/support/pack_corpus.hpp"
#include "tests/support/run_vel.hpp"

namespace vel::test {
namespace {

// A stub of the library's shape (0x3E9, its size, code, 0x3F2), 40 bytes.
Bytes shaped_stub() {
    Bytes s;
    append_long_be(s, kHunkCode);
    append_long_be(s, 7);
    for (int i = 0; i < 7; ++i) append_long_be(s, 0x4E714E71);
    append_long_be(s, kHunkEnd);
    return s;
}


// Removes pack_block's progress figure: three spaces, figures drawn over
// them with three backspaces each, three backspaces at the end.
std::string strip_progress(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, 3, "   ") == 0) {
            std::size_t j = i + 3;
            while (s.compare(j, 3, "\b\b\b") == 0 && j + 6 <= s.size() && s[j + 3] != '\b') j += 6;
            if (s.compare(j, 3, "\b\b\b") == 0) {
                i = j + 3;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::string erased(int n) { return std::string(static_cast<std::size_t>(n), '\b'); }

using Packed = TypePacked;

class AmigaHunks : public ::testing::Test {
protected:

    // The job of "p -fa -m<method> [-k<key>] [-v]" with a stand-in of the AM
    // shape under the library's name as the job's stub.
    void use(int method, std::uint16_t key = 0, bool verify = false, const Bytes& stub = shaped_stub()) {
        amiga = type_pack_run(TYPE_AMIGA, "AM", method, key, verify);
        amiga.job.stub = Stub{stub_name("AM", method, key != 0, verify), stub};
    }

    Packed pack(const Bytes& input) { return pack_as_type(amiga, input); }

    Bytes unpack(const Bytes& packed, int* status) { return unpack_as_type(amiga, packed, status); }

    // The check on a packed file of our own making.
    bool check(const Bytes& input, const Bytes& packed) {
        MemoryStream original(input);
        MemoryStream packed_file(packed);
        bool good = false;
        capture_stdout([&] { good = type_handlers(TYPE_AMIGA, false).check({original, packed_file}, amiga.job); });
        return good;
    }

    TypeRun amiga;
};

// What unpacking gives back for a file written from specs: no symbol or
// debug blocks, no memory flags on BSS ids.
Bytes rebuilt(std::vector<HunkSpec> specs) {
    for (HunkSpec& h : specs) {
        h.symbols = h.debug = false;
        if (h.type == kHunkBss) h.flags_on_id = false;
    }
    return write_hunk_file(specs);
}

Bytes with_magic_at_8(Bytes data) {
    data[8] = 'Q';
    data[9] = 'Z';
    data[10] = 'V';
    return data;
}

Bytes text(std::size_t n, std::uint32_t seed) {
    Bytes b = text_bytes(n, seed);
    b.resize((n + 3) & ~std::size_t{3}, ' ');
    return b;
}

// The offset of the first hunk behind the stub in a packed file.
std::size_t hunks_at(const Bytes& packed, std::size_t stub_length) {
    return 20 + 4 * (std::size_t{long_be_at(packed, 16)} - long_be_at(packed, 12) + 1) + stub_length;
}

TEST_F(AmigaHunks, ListingNamesEveryHunkAndErasesIt) {
    use(1);
    const std::vector<HunkSpec> specs = {
        {.type = kHunkCode, .data = text(600, 1), .relocs = {{2, {0, 8}}}},
        {.type = kHunkBss, .memory_longs = 40},
        {.type = kHunkData, .data = text(300, 2), .symbols = true, .debug = true},
    };
    // Standard output not a terminal: no listing.
    EXPECT_EQ(pack(write_hunk_file(specs)).screen, "");
    amiga.job.show_listing = true;
    const Packed p = pack(write_hunk_file(specs));
    ASSERT_EQ(p.status, ST_OK);
    EXPECT_EQ(strip_progress(p.screen), "HUNK 0 (CODE) " + erased(14) + "HUNK 1 (BSS ) " + erased(14) +
                                            "HUNK 1 (DATA) " + erased(14) + "HUNK 2 (SYMB) " + erased(14) +
                                            "HUNK 2 (DBUG) " + erased(14));
    EXPECT_TRUE(p.checked);
}

TEST_F(AmigaHunks, ListingErasesOneMoreFromHunkTen) {
    use(2);
    amiga.job.show_listing = true;  // as on a terminal
    std::vector<HunkSpec> specs(11, HunkSpec{.data = Bytes(8, 0x4E)});
    const Packed p = pack(write_hunk_file(specs));
    ASSERT_EQ(p.status, ST_OK);
    std::string want;
    for (int i = 0; i < 11; ++i) want += "HUNK " + std::to_string(i) + " (CODE) " + erased(i >= 10 ? 15 : 14);
    EXPECT_EQ(p.screen, want);
}

// The packed file's header, size table and stub hunk, and a hunk of 16 bytes
// that is copied as it stands.
TEST_F(AmigaHunks, SmallHunkIsCopiedAndTheTableGrowsByTheStub) {
    use(1);
    const Bytes code = {0x70, 0x00, 0x4E, 0x75, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes input = write_hunk_file({{.mem_flags = kMemChip, .data = code, .memory_longs = 9},
                                         {.type = kHunkBss, .memory_longs = 3}});
    const Packed p = pack(input);
    ASSERT_EQ(p.status, ST_OK);
    Bytes want;
    for (std::uint32_t v : {kHunkHeader, 0u, 3u, 0u, 2u, 7u, kMemChip | 9u, 3u}) append_long_be(want, v);
    const Bytes stub = shaped_stub();
    want.insert(want.end(), stub.begin(), stub.end());
    for (std::uint32_t v : {kHunkCode, 4u}) append_long_be(want, v);
    want.insert(want.end(), code.begin(), code.end());
    for (std::uint32_t v : {kHunkEnd, kHunkBss, 3u, kHunkEnd}) append_long_be(want, v);
    EXPECT_EQ(p.file, want);
    EXPECT_TRUE(p.checked);
    int status = -1;
    EXPECT_EQ(unpack(p.file, &status), input);
    EXPECT_EQ(status, ST_OK);
}

// A hunk that does not shrink is stored with its relocations pointing past
// the stub; unpacking points them back.
TEST_F(AmigaHunks, HunkThatDoesNotPayIsStoredWithRelocationsMoved) {
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        use(method);
        const Bytes noise = random_bytes(200, 7);
        const std::vector<HunkSpec> specs = {
            {.data = noise, .relocs = {{0, {4, 12}}, {1, {100}}}},
            {.type = kHunkData, .data = text(400, 3), .relocs = {{0, {0}}}},
        };
        const Bytes input = write_hunk_file(specs);
        const Packed p = pack(input);
        ASSERT_EQ(p.status, ST_OK);
        EXPECT_TRUE(p.checked);
        const std::size_t at = hunks_at(p.file, shaped_stub().size());
        // id, size, the data as it was, then the relocation block.
        EXPECT_EQ(long_be_at(p.file, at), kHunkCode);
        EXPECT_EQ(long_be_at(p.file, at + 4), 50u);
        EXPECT_TRUE(std::equal(noise.begin(), noise.end(), p.file.begin() + static_cast<std::ptrdiff_t>(at + 8)));
        Bytes relocs;
        for (std::uint32_t v : {kHunkReloc32, 2u, 1u, 4u, 12u, 1u, 2u, 100u, 0u, kHunkEnd}) append_long_be(relocs, v);
        EXPECT_TRUE(std::equal(relocs.begin(), relocs.end(), p.file.begin() + static_cast<std::ptrdiff_t>(at + 208)));
        // Its size-table entry stays; the data hunk is packed.
        EXPECT_EQ(long_be_at(p.file, 24), 50u);
        EXPECT_TRUE(has_magic(long_be_at(p.file, at + 208 + relocs.size() + 16)));
        int status = -1;
        EXPECT_EQ(unpack(p.file, &status), input);
        EXPECT_EQ(status, ST_OK);
    }
}

// Round trips rebuild the input less its symbols, debug blocks and BSS id
// flags; the memory flags of ids and entries stay.
TEST_F(AmigaHunks, RoundTripsRebuildTheInput) {
    struct Case {
        const char* name;
        std::vector<HunkSpec> specs;
    };
    const std::vector<Case> cases = {
        {"one code hunk", {{.data = text(5000, 4)}}},
        {"code, BSS, data with relocations across",
         {{.data = text(3000, 5), .relocs = {{0, {0, 4}}, {1, {8}}, {2, {16, 20, 24}}}},
          {.type = kHunkBss, .memory_longs = 500},
          {.type = kHunkData, .data = text(2000, 6), .relocs = {{0, {0}}}}}},
        {"flags on entries and ids, BSS flags on its id",
         {{.mem_flags = kMemChip, .flags_on_id = true, .data = text(1000, 7), .memory_longs = 400},
          {.type = kHunkBss, .mem_flags = kMemFast, .flags_on_id = true, .memory_longs = 10},
          {.type = kHunkData, .mem_flags = kMemFast, .data = text(800, 8)}}},
        {"symbols and debug blocks",
         {{.data = text(900, 9), .symbols = true, .debug = true},
          {.type = kHunkData, .data = random_bytes(64, 10), .symbols = true}}},
        {"data that does not pack between packed hunks",
         {{.data = text(700, 11)}, {.type = kHunkData, .data = random_bytes(300, 12), .relocs = {{0, {0}}}},
          {.type = kHunkData, .data = mixed_bytes(20000, 13)}}},
        {"empty hunks", {{.data = {}}, {.type = kHunkData, .data = {}, .memory_longs = 4}, {.data = text(100, 14)}}},
    };
    struct Run {
        int method;
        std::uint16_t key;
        bool verify;
    };
    for (const Run& run : {Run{1, 0, false}, Run{2, 0, false}, Run{1, 0x1234, true}, Run{2, 0xBEEF, false}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(run.method) + ", key " +
                         std::to_string(run.key));
            use(run.method, run.key, run.verify);
            const Bytes input = write_hunk_file(c.specs);
            const Packed p = pack(input);
            ASSERT_EQ(p.status, ST_OK);
            EXPECT_TRUE(p.checked);
            int status = -1;
            const Bytes back = unpack(p.file, &status);
            EXPECT_EQ(status, ST_OK);
            EXPECT_EQ(back, rebuilt(c.specs));
            // Loaded, the rebuilt file is the input.
            const std::vector<std::uint32_t> bases = {0x10000, 0x20000, 0x30000};
            const LoadedImage a = load_hunk_file(input, bases);
            const LoadedImage b = load_hunk_file(back, bases);
            ASSERT_EQ(a.error, "");
            EXPECT_EQ(b.error, "");
            EXPECT_EQ(a.hunks, b.hunks);
            EXPECT_EQ(a.mem_flags, b.mem_flags);
        }
    }
}

// The loader gives every packed hunk the room its stub needs: the block's
// unpacked bytes, its leeway and the stubs' margin (2 more for a block that
// does not end on a longword), and never less than the input's entry.
TEST_F(AmigaHunks, PackedHunksGetTheMemoryTheStubNeeds) {
    const std::vector<HunkSpec> specs = {
        {.data = text(4000, 15), .relocs = {{0, {0, 4, 8}}, {2, {12}}}},
        {.type = kHunkData, .mem_flags = kMemChip, .data = run_bytes(6000, 16, 300)},
        {.type = kHunkData, .data = text(400, 17), .memory_longs = 5000},
        {.type = kHunkBss, .memory_longs = 9},
        {.type = kHunkData, .data = mixed_bytes(30000, 18)},
    };
    const Bytes input = write_hunk_file(specs);
    const LoadedImage original = load_hunk_file(input, {});
    ASSERT_EQ(original.error, "");
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        use(method);
        const Packed p = pack(input);
        ASSERT_EQ(p.status, ST_OK);
        const LoadedImage img = load_hunk_file(p.file, {});
        ASSERT_EQ(img.error, "");
        ASSERT_EQ(img.hunks.size(), specs.size() + 1);
        int packed_hunks = 0;
        for (std::size_t i = 1; i < img.hunks.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& mem = img.hunks[i];
            EXPECT_GE(img.memory_bytes[i], original.memory_bytes[i - 1]);
            EXPECT_EQ(img.mem_flags[i], original.mem_flags[i - 1]);
            if (mem.size() < 26 || !has_magic(long_be_at(mem, 8))) continue;
            ++packed_hunks;
            const std::uint32_t unpacked = long_be_at(mem, 12);
            const std::uint32_t stream = long_be_at(mem, 16);
            const std::uint32_t leeway = mem[8 + 16];
            std::uint32_t need = unpacked + leeway + amiga_stub_margin(method);
            if ((8 + 18 + stream) % 4 != 0) need += 2;
            EXPECT_GE(img.memory_bytes[i], need);
            // S and T: the data length and the input's entry.
            EXPECT_EQ(long_be_at(mem, 0), specs[i - 1].data.size());
            EXPECT_EQ(long_be_at(mem, 4), (original.memory_bytes[i - 1] / 4) | original.mem_flags[i - 1]);
        }
        EXPECT_EQ(packed_hunks, 4);
    }
    EXPECT_EQ(amiga_stub_margin(1), 2u);
    EXPECT_EQ(amiga_stub_margin(2), 0u);
}

// Data whose bytes 8 to 10 are the packed-data magic must not be stored: the
// unpacker and the stub would take the plain bytes for a packed block.
TEST_F(AmigaHunks, DataThatReadsAsPackedIsKeptPacked) {
    struct Case {
        const char* name;
        Bytes data;
        std::vector<HunkReloc> relocs;
    };
    const std::vector<Case> cases = {
        {"noise, the limited pack cut short", with_magic_at_8(random_bytes(120, 19)), {}},
        {"noise with relocations", with_magic_at_8(random_bytes(40, 20)), {{0, {0, 16, 32}}}},
        {"shortest hunk that could be packed", with_magic_at_8(random_bytes(20, 21)), {}},
    };
    for (int method : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
            use(method);
            const std::vector<HunkSpec> specs = {{.type = kHunkData, .data = c.data, .relocs = c.relocs},
                                                 {.data = text(500, 22)}};
            const Bytes input = write_hunk_file(specs);
            const Packed p = pack(input);
            ASSERT_EQ(p.status, ST_OK);
            EXPECT_TRUE(p.checked);
            const std::size_t at = hunks_at(p.file, shaped_stub().size());
            // Packed: S, T, then a real block that unpacks the hunk.
            EXPECT_EQ(long_be_at(p.file, at + 8), c.data.size());
            EXPECT_EQ(long_be_at(p.file, at + 12), c.data.size() / 4);
            EXPECT_EQ(p.file[at + 16 + 3], method);
            int status = -1;
            EXPECT_EQ(unpack(p.file, &status), input);
            EXPECT_EQ(status, ST_OK);
            const LoadedImage img = load_hunk_file(p.file, {});
            ASSERT_EQ(img.error, "");
            const std::uint32_t stream = long_be_at(p.file, at + 16 + 8);
            EXPECT_GE(img.memory_bytes[1], 8 + 18 + stream);
            EXPECT_GE(img.memory_bytes[1], long_be_at(p.file, at + 16 + 4) + p.file[at + 16 + 16]);
        }
    }
}

TEST_F(AmigaHunks, SmallHunkThatReadsAsPackedIsRefused) {
    use(2);
    const Bytes data = with_magic_at_8(Bytes(16, 0));
    EXPECT_EQ(pack(write_hunk_file({{.data = text(200, 23)}, {.type = kHunkData, .data = data}})).status,
              ST_CANT_PACK);
    // Bytes 8 to 10 of a 12-byte hunk too; the magic elsewhere is harmless.
    EXPECT_EQ(pack(write_hunk_file({{.data = text(200, 23)}, {.data = with_magic_at_8(Bytes(12, 0))}})).status,
              ST_CANT_PACK);
    Bytes elsewhere(16, 0);
    elsewhere[4] = 'Q';
    elsewhere[5] = 'Z';
    elsewhere[6] = 'V';
    EXPECT_EQ(pack(write_hunk_file({{.data = text(200, 23)}, {.data = elsewhere}})).status, ST_OK);
}

// Statuses of the packer and the unpacker for files they cannot take.
TEST_F(AmigaHunks, RefusedFiles) {
    auto raw = [](std::initializer_list<std::uint32_t> longs) {
        Bytes b;
        for (std::uint32_t v : longs) append_long_be(b, v);
        return b;
    };
    const Bytes pad(64, 0);
    auto padded = [&](Bytes b) {
        // Longer than the stub, with an end behind the refused block.
        b.insert(b.end(), pad.begin(), pad.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes file;
        int pack_status;
    };
    const std::vector<Case> cases = {
        {"not a load file", padded(raw({0x3E7, 0, 1, 0, 0, 1})), ST_CANT_PACK},
        {"no longer than the stub", raw({kHunkHeader, 0, 1, 0, 0, 1, kHunkCode, 1, 0, kHunkEnd}), ST_CANT_PACK},
        {"both memory flags on an entry", write_hunk_file({{.mem_flags = kMemChip | kMemFast, .data = text(200, 24)}}),
         ST_CANT_PACK},
        {"overlay", padded(raw({kHunkHeader, 0, 1, 0, 0, 1, kHunkCode, 1, 0, kHunkEnd, kHunkOverlay, 2})),
         ST_OVERLAY_HUNK},
        {"unit hunk", padded(raw({kHunkHeader, 0, 1, 0, 0, 1, 0x3E7, 1, 0, kHunkCode, 1, 0, kHunkEnd})),
         ST_UNEXPECTED_HUNK},
        {"short relocations", padded(raw({kHunkHeader, 0, 1, 0, 0, 2, kHunkCode, 2, 0, 0, 0x3FC, 1, 0, 0, 0,
                                          kHunkEnd})),
         ST_UNEXPECTED_HUNK},
        {"relocations after a BSS hunk",
         padded(raw({kHunkHeader, 0, 1, 0, 0, 4, kHunkBss, 4, kHunkReloc32, 1, 0, 0, 0, kHunkEnd})),
         ST_UNEXPECTED_HUNK},
        {"relocations after a symbol block",
         padded(raw({kHunkHeader, 0, 1, 0, 0, 1, kHunkCode, 1, 0, kHunkSymbol, 0, kHunkReloc32, 1, 0, 0, 0,
                     kHunkEnd})),
         ST_UNEXPECTED_HUNK},
        {"more hunks than the table lists",
         padded(raw({kHunkHeader, 0, 1, 0, 0, 1, kHunkCode, 1, 0, kHunkEnd, kHunkCode, 1, 0, kHunkEnd})),
         ST_UNEXPECTED_HUNK},
    };
    use(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pack(c.file).status, c.pack_status);
    }
    // Unpacking.
    int status = -1;
    unpack(padded(raw({0x3E7, 0, 1, 0, 0})), &status);
    EXPECT_EQ(status, ST_NOT_PACKED);
    unpack(raw({0x3F}), &status);
    EXPECT_EQ(status, ST_NOT_PACKED);
    const Packed p = pack(write_hunk_file({{.data = text(300, 25)}, {.type = kHunkBss, .memory_longs = 2}}));
    ASSERT_EQ(p.status, ST_OK);
    for (std::uint32_t id : {kHunkSymbol, kHunkOverlay, kHunkReloc32, 0x3E7u}) {
        SCOPED_TRACE(id);
        Bytes file = p.file;
        append_long_be(file, id);
        append_long_be(file, 0);
        unpack(file, &status);
        EXPECT_EQ(status, ST_UNEXPECTED_HUNK);
    }
}

// Files cut short, and counts that run past the end, end the run with
// "Can't Read", never a crash or an allocation sized by the count.
TEST_F(AmigaHunks, TruncatedFilesCannotBeRead) {
    use(1);
    const std::vector<HunkSpec> specs = {
        {.data = text(400, 26), .relocs = {{0, {0, 4, 8, 12}}}, .symbols = true, .debug = true},
        {.type = kHunkBss, .memory_longs = 20},
        {.type = kHunkData, .data = random_bytes(100, 27), .relocs = {{0, {0}}}},
    };
    const Bytes input = write_hunk_file(specs);
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
    auto set = [](Bytes b, std::size_t at, std::uint32_t v) {
        b[at] = static_cast<std::uint8_t>(v >> 24);
        b[at + 1] = static_cast<std::uint8_t>(v >> 16);
        b[at + 2] = static_cast<std::uint8_t>(v >> 8);
        b[at + 3] = static_cast<std::uint8_t>(v);
        return b;
    };
    // Offsets in the input: header 20 bytes, 3 entries, the code hunk's id
    // and size at 32, its data at 40, its relocation block at 440.
    struct Case {
        const char* name;
        Bytes file;
    };
    const std::vector<Case> pack_cases = {
        {"within the code hunk's data", cut(input, 300)},
        {"within its relocation block", cut(input, 460)},
        {"within the symbol block", cut(input, 480)},
        {"within an id", cut(input, input.size() - 2)},
        {"within the data hunk", cut(input, input.size() - 30)},
        {"a data length past the end", set(input, 36, 0x3FFFFFF0)},
        {"an offset count past the end", set(input, 444, 0x7FFFFFFF)},
        {"a resident library count past the end", set(input, 4, 0xFFFFFFFF)},
        {"a size table past the end", set(input, 16, 0x7FFFFFF0)},
        {"a first hunk after the last", set(input, 12, 3)},
    };
    for (const Case& c : pack_cases) {
        SCOPED_TRACE(c.name);
        try {
            const Packed p = pack(c.file);
            ADD_FAILURE() << "packed with status " << p.status;
        } catch (const FatalError& e) {
            EXPECT_EQ(e.code, ERR_CANT_READ);
        }
    }
    const Packed p = pack(input);
    ASSERT_EQ(p.status, ST_OK);
    const std::size_t at = hunks_at(p.file, shaped_stub().size());
    const std::vector<Case> unpack_cases = {
        {"within the size table", cut(p.file, 26)},
        {"within the packed code hunk", cut(p.file, at + 60)},
        {"within the stored data hunk's relocations", cut(p.file, p.file.size() - 10)},
        {"a hunk size past the end", set(p.file, at + 4, 0x3FFFFFFF)},
    };
    for (const Case& c : unpack_cases) {
        SCOPED_TRACE(c.name);
        try {
            int status = -1;
            unpack(c.file, &status);
            ADD_FAILURE() << "unpacked with status " << status;
        } catch (const FatalError& e) {
            EXPECT_EQ(e.code, ERR_CANT_READ);
        }
    }
    // A stub cut short or changed is no stub of ours: the file is no packed
    // one, and nothing behind the stub is read.
    for (const Bytes& file : {cut(p.file, at - 10), set(p.file, at - shaped_stub().size() + 4, 0x40000000)}) {
        int status = -1;
        EXPECT_TRUE(unpack(file, &status).size() <= 20);
        EXPECT_EQ(status, ST_NOT_PACKED);
    }
}

// The check that guards the replacing of the source sees a damaged or
// foreign packed file.
TEST_F(AmigaHunks, CheckSeesDamage) {
    use(2);
    const Bytes input = write_hunk_file({{.data = text(2000, 28)}, {.type = kHunkData, .data = random_bytes(80, 29)}});
    const Packed p = pack(input);
    ASSERT_EQ(p.status, ST_OK);
    ASSERT_TRUE(check(input, p.file));
    const std::size_t stub_at = hunks_at(p.file, 0) - shaped_stub().size();
    const std::size_t at = hunks_at(p.file, shaped_stub().size());
    for (std::size_t offset : {stub_at + 10, at + 8 + 8 + 30, p.file.size() - 20}) {
        SCOPED_TRACE(offset);
        Bytes bad = p.file;
        bad[offset] ^= 0x10;
        EXPECT_FALSE(check(input, bad));
    }
    Bytes other = input;
    other[other.size() - 40] ^= 1;
    EXPECT_FALSE(check(other, p.file));
}

bool library_has(const std::string& name) {
    try {
        return extract_stub(name).length() > 12;
    } catch (const FatalError&) {
        return false;
    }
}

// The loader model that the tests above and the stub tests rely on.
TEST(HunkFileLoader, RelocatesAndSizesLikeTheSystemLoader) {
    Bytes code = {0, 0, 0, 4, 0, 0, 0, 0, 0x4E, 0x75, 0, 0, 0, 0, 0, 0x10};
    const std::vector<HunkSpec> specs = {
        {.mem_flags = kMemChip, .data = code, .memory_longs = 6, .relocs = {{0, {0}}, {2, {12}}}, .symbols = true},
        {.type = kHunkBss, .memory_longs = 3, .debug = true},
        {.type = kHunkData, .data = {1, 2, 3, 4, 5}, .relocs = {{1, {0}}}},
    };
    const LoadedImage img = load_hunk_file(write_hunk_file(specs), {0x1000, 0x2000, 0x3000});
    ASSERT_EQ(img.error, "");
    EXPECT_EQ(img.memory_bytes, (std::vector<std::uint32_t>{24, 12, 8}));
    EXPECT_EQ(img.mem_flags, (std::vector<std::uint32_t>{kMemChip, 0, 0}));
    EXPECT_EQ(img.types, (std::vector<std::uint32_t>{kHunkCode, kHunkBss, kHunkData}));
    EXPECT_EQ(img.hunks[0], (Bytes{0, 0, 0x10, 4, 0, 0, 0, 0, 0x4E, 0x75, 0, 0, 0, 0, 0x30, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(img.hunks[1], Bytes(12, 0));
    EXPECT_EQ(img.hunks[2], (Bytes{1, 2, 3 + 0x20, 4, 5, 0, 0, 0}));
}

TEST(HunkFileLoader, RefusesMalformedFiles) {
    const Bytes good = write_hunk_file({{.data = Bytes(8, 0), .relocs = {{1, {4}}}}, {.type = kHunkBss, .memory_longs = 1}});
    ASSERT_EQ(load_hunk_file(good, {}).error, "");
    // Every shorter piece of it is refused.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const LoadedImage img = load_hunk_file(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), {});
        EXPECT_NE(img.error, "") << n;
        EXPECT_TRUE(img.hunks.empty()) << n;
    }
    auto with = [&](std::size_t at, std::uint32_t v) {
        Bytes b = good;
        b[at] = static_cast<std::uint8_t>(v >> 24);
        b[at + 1] = static_cast<std::uint8_t>(v >> 16);
        b[at + 2] = static_cast<std::uint8_t>(v >> 8);
        b[at + 3] = static_cast<std::uint8_t>(v);
        return b;
    };
    // Header 20, entries at 20 and 24; code id 28, size 32, data 36, relocation
    // block 44: id, count 48, target 52, offset 56, end 60; end id 64.
    struct Case {
        const char* name;
        Bytes file;
    };
    const std::vector<Case> cases = {
        {"relocation outside the hunk", with(56, 6)},
        {"relocation to a hunk that does not exist", with(52, 2)},
        {"data larger than the memory", with(20, 1)},
        {"memory beyond any machine", with(20, 0x3FFFFFFF)},
        {"an offset count past the end", with(48, 0xFFFFFFFF)},
        {"an unknown id", with(44, 0x3FC)},
        {"resident libraries", with(4, 1)},
        {"no header", with(0, 0x3E9)},
        {"a hunk too many", [&] {
             Bytes b = good;
             for (std::uint32_t v : {kHunkBss, 1u, kHunkEnd}) append_long_be(b, v);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        const LoadedImage img = load_hunk_file(c.file, {});
        EXPECT_NE(img.error, "") << c.name;
    }
}

// The real stubs, through the program: p then u gives the input back.
TEST(AmigaCommandLine, PackThenUnpackGivesTheInputBack) {
    if (!type_supported(TYPE_AMIGA)) GTEST_SKIP() << "this build has no Amiga packer";
    const std::vector<HunkSpec> specs = {
        {.mem_flags = kMemChip, .data = text(6000, 30), .relocs = {{0, {0, 4}}, {2, {8}}}, .symbols = true},
        {.type = kHunkBss, .mem_flags = kMemFast, .flags_on_id = true, .memory_longs = 256},
        {.type = kHunkData, .data = random_bytes(200, 31), .relocs = {{1, {0}}}, .debug = true},
        {.type = kHunkData, .data = run_bytes(3000, 32, 50)},
    };
    const Bytes input = write_hunk_file(specs);
    struct Run {
        std::vector<std::string> pack_options;
        std::vector<std::string> unpack_options;
        const char* stub;
    };
    const std::vector<Run> runs = {
        {{"-m1"}, {}, "AM_1.BIN"},
        {{"-m2"}, {}, "AM_2.BIN"},
        {{"-m1", "-k1234"}, {"-k1234"}, "AM_1K.BIN"},
        {{"-m2", "-k77", "-v"}, {"-k77"}, "AM_2KV.BIN"},
        {{"-m1", "-v"}, {}, "AM_1V.BIN"},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.stub);
        if (!library_has(run.stub)) GTEST_SKIP() << run.stub << " is not in the stub library yet";
        TempDir dir;
        write_file(dir.file("PROG"), input);
        std::vector<std::string> args = {"p", "-fa"};
        args.insert(args.end(), run.pack_options.begin(), run.pack_options.end());
        args.push_back("PROG");
        RunResult r = run_vel(args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const Bytes packed = read_file(dir.file("PROG"));
        ASSERT_LT(packed.size(), input.size()) << r.out;
        const Stub stub = extract_stub(run.stub);
        const std::size_t stub_at = hunks_at(packed, 0);
        EXPECT_TRUE(std::equal(stub.body(), stub.body() + stub.length(),
                               packed.begin() + static_cast<std::ptrdiff_t>(stub_at)));
        EXPECT_EQ(load_hunk_file(packed, {}).error, "");
        args = {"u", "-fa"};
        args.insert(args.end(), run.unpack_options.begin(), run.unpack_options.end());
        args.push_back("PROG");
        r = run_vel(args, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dir.file("PROG")), rebuilt(specs));
    }
}

}  // namespace
}  // namespace vel::test
