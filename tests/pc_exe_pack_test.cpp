// The EXE packer's file layout: relocation groups, parameter area, header
// words, overlay and memory allowance, the files it refuses, and the EXE
// files the unpacker rebuilds.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/packed_format.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pc_exe.hpp"
#include "targets/stub_library.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

struct ExeSpec {
    std::size_t image = 70000;
    std::vector<std::uint32_t> relocations;  // linear addresses in the image
    std::uint16_t min_extra = 0x20, max_extra = 0xFFFF;
    std::uint16_t ss = 0x1000, sp = 0x200, ip = 0x10, cs = 0x0123;
    std::uint16_t overlay_number = 0;
    Bytes overlay;
};

// An EXE file: the header, the relocation table at 1Ch (each entry split as
// segment = the address's 64 KB frame, offset within it), padding to whole
// paragraphs, the image (packable data) and the overlay.
Bytes make_exe(const ExeSpec& s) {
    std::size_t header = (0x1C + 4 * s.relocations.size() + 15) / 16 * 16;
    Bytes f(header, 0);
    f[0] = 'M';
    f[1] = 'Z';
    const std::size_t end = header + s.image;
    put16(f, 2, end % 512);
    put16(f, 4, (end + 511) / 512);
    put16(f, 6, s.relocations.size());
    put16(f, 8, header / 16);
    put16(f, 0x0A, s.min_extra);
    put16(f, 0x0C, s.max_extra);
    put16(f, 0x0E, s.ss);
    put16(f, 0x10, s.sp);
    put16(f, 0x14, s.ip);
    put16(f, 0x16, s.cs);
    put16(f, 0x18, 0x1C);
    put16(f, 0x1A, s.overlay_number);
    for (std::size_t i = 0; i < s.relocations.size(); ++i) {
        std::uint32_t seg = (s.relocations[i] >> 4) & 0xF000;
        put16(f, 0x1C + 4 * i, s.relocations[i] - seg * 16);
        put16(f, 0x1E + 4 * i, seg);
    }
    Bytes image = test_data(s.image, 99);
    f.insert(f.end(), image.begin(), image.end());
    f.insert(f.end(), s.overlay.begin(), s.overlay.end());
    return f;
}

PackOutcome pack(const Bytes& exe, int method = 1, bool verify = false) {
    TypeRun run = set_pc_run(method, 0, verify);
    return pack_pc(run, exe);
}

// The relocation groups as the packer wrote them, from N to the 0 byte.
Bytes groups_of(const Bytes& packed) {
    const std::size_t n = carried_stub(packed.data(), packed.size()).length;
    Bytes g;
    std::size_t at = n;
    while (packed[at] != 0) {
        std::size_t len = 3 + packed[at];
        g.insert(g.end(), packed.begin() + static_cast<std::ptrdiff_t>(at),
                 packed.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    return g;
}

TEST(PcExePack, RelocationGroupsSplitOnLongStepsAndFullGroups) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> relocations;
        Bytes groups;
    };
    std::vector<std::uint32_t> run256;
    for (std::uint32_t i = 0; i < 256; ++i) run256.push_back(0x2000 + i);
    Bytes g256 = {255, 0x00, 0x02};
    g256.insert(g256.end(), 255, 1);
    g256[3] = 0;
    Bytes last = {1, 0x0F, 0x02, 0x0F};  // 0x20FF: base 0x20F, delta 15
    g256.insert(g256.end(), last.begin(), last.end());
    const Case cases[] = {
        {"the worked example", {0x10200, 0x10005, 0x10010}, {2, 0x00, 0x10, 5, 11, 1, 0x20, 0x10, 0}},
        {"two equal entries", {0x345, 0x345}, {2, 0x34, 0x00, 5, 0}},
        {"a step of 255 stays, 256 splits", {0x100, 0x1FF, 0x2FF}, {2, 0x10, 0x00, 0, 255, 1, 0x2F, 0x00, 0x0F}},
        {"256 entries 1 byte apart", run256, g256},
    };
    for (const Case& c : cases) {
        ExeSpec s;
        s.relocations = c.relocations;
        PackOutcome p = pack(make_exe(s));
        ASSERT_EQ(p.status, ST_OK) << c.what;
        EXPECT_TRUE(p.checked) << c.what;
        EXPECT_EQ(groups_of(p.file), c.groups) << c.what;
        EXPECT_EQ(le16(p.file, 0x18), p.stub_length - 32) << c.what;
    }
}

// An EXE without relocations: the stub, the single 0 byte, padding to a
// stub part of whole paragraphs; the parameter area and header words.
TEST(PcExePack, HeaderWordsAndParameterArea) {
    for (int method : {1, 2}) {
        for (bool verify : {false, true}) {
            ExeSpec s;
            Bytes exe = make_exe(s);
            PackOutcome p = pack(exe, method, verify);
            ASSERT_EQ(p.status, ST_OK);
            ASSERT_TRUE(p.checked);
            const Bytes& f = p.file;
            const std::uint32_t n = p.stub_length;
            const std::uint32_t b = le16(f, 0x28);
            EXPECT_EQ(b, (n - 32 + 1 + 15) / 16 * 16);
            EXPECT_EQ(f[n], 0);
            EXPECT_TRUE(std::all_of(f.begin() + n, f.begin() + 32 + b, [](std::uint8_t x) { return x == 0; }));
            ASSERT_TRUE(has_magic(be32(f, 32 + b)));
            const std::uint32_t p_len = be32(f, 32 + b + 8) + kPackedHeaderSize;
            const std::uint32_t h = 32 + b + p_len;
            EXPECT_EQ(f.size(), h);
            // The stub's own words.
            EXPECT_EQ(le16(f, 0x06), 0);
            EXPECT_EQ(le16(f, 0x08), 2);
            EXPECT_EQ(le16(f, 0x14), verify ? (method == 1 ? 0x12 : 0x16) : 0x0E);
            EXPECT_EQ(le16(f, 0x16), 0);
            // Patched.
            EXPECT_EQ(le16(f, 0x02), h % 512);
            EXPECT_EQ(le16(f, 0x04), (h + 511) / 512);
            EXPECT_EQ(le16(f, 0x1C), s.min_extra);
            EXPECT_EQ(le16(f, 0x1E), s.max_extra);
            EXPECT_EQ(le16(f, 0x20), s.ip);
            EXPECT_EQ(le16(f, 0x22), s.cs);
            EXPECT_EQ(le16(f, 0x24), s.sp);
            EXPECT_EQ(le16(f, 0x26), s.ss);
            EXPECT_EQ(le16(f, 0x2A), (p_len + 15) / 16);
            EXPECT_EQ(le16(f, 0x2C), (p_len + 15) / 16 + b / 16);
            if (verify) {  // the other stubs' code starts at 0x2E
                EXPECT_EQ(le16(f, 0x2E), h % 512);
                EXPECT_EQ(le16(f, 0x30), (h + 511) / 512);
            }
            const std::uint32_t work = verify ? 512 : method == 1 ? 384 : 0;
            EXPECT_EQ(le16(f, 0x10), b + 128 + work);
            // SS: at least the formula's paragraph, above the image's end.
            const std::uint32_t d = static_cast<std::uint32_t>(s.image);
            const std::uint32_t leeway_byte = f[32 + b + 16];
            EXPECT_GE(le16(f, 0x0E), (d + leeway_byte + 32) / 16);
            EXPECT_GE(le16(f, 0x0E), le16(f, 0x2C));
            // Memory: at least the formula's, enough for the stub's stack
            // and for the program's own minimum, and the maximum not below.
            const std::uint32_t t = d - p_len + leeway_byte + 128 + work;
            const std::uint32_t m = le16(f, 0x0A);
            EXPECT_GE(m * 16, t);
            EXPECT_GE((h - 32 + 15) / 16 * 16 + m * 16, le16(f, 0x0E) * 16u + le16(f, 0x10));
            EXPECT_GE(h - 32 + m * 16, d + s.min_extra * 16u);
            EXPECT_EQ(le16(f, 0x0C), std::max<std::uint16_t>(s.max_extra, static_cast<std::uint16_t>(m)));

            // Unpacked: a 30-byte header padded to 512, no relocations.
            int status = -1;
            Bytes back = unpack_pc(set_pc_run(1, 0, false), f, &status);
            ASSERT_EQ(status, ST_OK);
            EXPECT_EQ(le16(back, 6), 0);
            EXPECT_EQ(le16(back, 8), 32);
            EXPECT_EQ(le16(back, 0x18), 0x1E);
            EXPECT_EQ(le16(back, 0x12), 0);
            EXPECT_TRUE(std::all_of(back.begin() + 0x1E, back.begin() + 512, [](std::uint8_t x) { return x == 0; }));
            EXPECT_TRUE(exe_loads_identically(exe, back));
        }
    }
}

TEST(PcExePack, RebuiltHeaderKeepsTheProgramsWords) {
    ExeSpec s;
    s.relocations = {0x10, 0x4003, 0x10005, 0x10200};
    s.min_extra = 0x123;
    s.max_extra = 0x4567;
    s.ss = 0x0999;
    s.sp = 0xFFFE;
    s.ip = 0x1234;
    s.cs = 0x0042;
    s.overlay_number = 7;
    Bytes exe = make_exe(s);
    PackOutcome p = pack(exe, 2);
    ASSERT_EQ(p.status, ST_OK);
    int status = -1;
    Bytes back = unpack_pc(set_pc_run(1, 0, false), p.file, &status);
    ASSERT_EQ(status, ST_OK);
    // From offset 6: the entry count, the header's paragraphs, the
    // program's memory and registers, checksum 0, the table at 1Eh and the
    // overlay number, which the packed file does not keep.
    const std::uint16_t want[] = {4, 32, 0x123, 0x4567, 0x0999, 0xFFFE, 0, 0x1234, 0x0042, 0x1E, 0, 0};
    for (std::size_t i = 0; i < sizeof want / sizeof want[0]; ++i)
        EXPECT_EQ(le16(back, 6 + 2 * i), want[i]) << "word " << 6 + 2 * i;
    // The entries as groups give them: offset within the base paragraph.
    const std::uint16_t entries[] = {0x0000, 0x0001, 0x0003, 0x0400, 0x0005, 0x1000, 0x0000, 0x1020};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(le16(back, 0x1E + 2 * i), entries[i]) << "entry word " << i;
    EXPECT_EQ(back.size(), 512 + s.image);
    EXPECT_EQ(le16(back, 2), back.size() % 512);
    EXPECT_EQ(le16(back, 4), (back.size() + 511) / 512);
    EXPECT_TRUE(exe_loads_identically(exe, back));
}

TEST(PcExePack, OverlayAndShortFiles) {
    // Bytes behind the image: status 1, the bytes at the end of both files.
    ExeSpec s;
    s.overlay = test_data(3000, 5);
    s.overlay[0] = 0xAB;
    Bytes exe = make_exe(s);
    PackOutcome p = pack(exe);
    ASSERT_EQ(p.status, ST_OVERLAY);
    EXPECT_TRUE(p.checked);
    ASSERT_GT(p.file.size(), s.overlay.size());
    EXPECT_TRUE(std::equal(s.overlay.begin(), s.overlay.end(), p.file.end() - 3000));
    // The header covers the image only.
    const std::uint32_t h = static_cast<std::uint32_t>(p.file.size() - 3000);
    EXPECT_EQ(le16(p.file, 2), h % 512);
    EXPECT_EQ(le16(p.file, 4), (h + 511) / 512);
    int status = -1;
    Bytes back = unpack_pc(set_pc_run(1, 0, false), p.file, &status);
    ASSERT_EQ(status, ST_OK);
    EXPECT_TRUE(std::equal(s.overlay.begin(), s.overlay.end(), back.end() - 3000));
    EXPECT_TRUE(exe_loads_identically(exe, back));

    // More pages declared than the file holds: packed to the file's end.
    ExeSpec cut;
    Bytes short_exe = make_exe(cut);
    put16(short_exe, 4, le16(short_exe, 4) + 3);
    p = pack(short_exe);
    EXPECT_EQ(p.status, ST_OK);
    EXPECT_TRUE(p.checked);
    back = unpack_pc(set_pc_run(1, 0, false), p.file, &status);
    ASSERT_EQ(status, ST_OK);
    ExeLayout x;
    ASSERT_TRUE(read_exe_layout(back, x));
    EXPECT_EQ(x.image_length, cut.image);
    EXPECT_EQ(x.image_end, back.size());
}

// Files the packer will not turn into a program that runs.
TEST(PcExePack, Refusals) {
    TypeRun run = set_pc_run(1, 0, false);
    const std::size_t n = extract_stub("EXE_1.BIN").length();
    struct Case {
        const char* what;
        Bytes file;
    };
    std::vector<Case> cases;
    {
        Bytes f = make_exe(ExeSpec{});
        f.resize(n);
        put16(f, 2, n % 512);
        put16(f, 4, (n + 511) / 512);
        cases.push_back({"\"MZ\" no longer than the stub", f});
    }
    {
        ExeSpec s;
        s.image = 18;
        Bytes f = make_exe(s);
        f.resize(1000, 0);  // an overlay, so that the file is longer than the stub
        cases.push_back({"an image of 18 bytes", f});
    }
    {
        Bytes f = make_exe(ExeSpec{});
        put16(f, 8, 0x2000);
        cases.push_back({"a header beyond the image's end", f});
    }
    {
        Bytes f = make_exe(ExeSpec{});
        put16(f, 6, 3);
        put16(f, 0x18, static_cast<std::uint32_t>(f.size() - 8));
        cases.push_back({"a relocation table beyond the file", f});
    }
    {
        ExeSpec s;
        s.relocations = {0x100, static_cast<std::uint32_t>(s.image - 1)};
        cases.push_back({"a relocated word past the image", make_exe(s)});
    }
    {
        Bytes f = make_exe(ExeSpec{});
        put16(f, 6, 1);
        put16(f, 0x1C, 0x0010);
        put16(f, 0x1E, 0xFFFF);  // linear 0x100000
        cases.push_back({"a relocation at 1 MB", f});
    }
    {
        ExeSpec s;
        s.image = 80000;
        for (std::uint32_t i = 0; i < 16384; ++i) s.relocations.push_back(i * 4);
        cases.push_back({"16,384 relocations", make_exe(s)});
    }
    {
        ExeSpec s;
        s.image = 4000;
        Bytes f = make_exe(s);
        std::uint32_t x = 12345;
        for (std::size_t i = f.size() - 4000; i < f.size(); ++i) {
            x = x * 1103515245u + 12345u;
            f[i] = static_cast<std::uint8_t>(x >> 16);
        }
        cases.push_back({"an image that does not pack", f});
    }
    {
        ExeSpec s;
        s.min_extra = 0xFFFF;
        cases.push_back({"a minimum no memory can meet", make_exe(s)});
    }
    for (const Case& c : cases) {
        for (int method : {1, 2}) {
            TypeRun run = set_pc_run(method, 0, method == 2);
            PackOutcome p = pack_pc(run, c.file);
            EXPECT_EQ(p.status, ST_CANT_PACK) << c.what << ", method " << method;
        }
    }
    // Just within: 16,383 relocations pack and unpack to the same set.
    ExeSpec s;
    s.image = 80000;
    for (std::uint32_t i = 0; i < 16383; ++i) s.relocations.push_back(i * 4 + (i % 3));
    Bytes f = make_exe(s);
    PackOutcome p = pack(f);
    EXPECT_EQ(p.status, ST_OK);
    EXPECT_TRUE(p.checked);
}

TEST(PcExeUnpack, NotPackedFiles) {
    ExeSpec s;
    PackOutcome p = pack(make_exe(s), 2);
    ASSERT_EQ(p.status, ST_OK);
    struct Case {
        const char* what;
        Bytes file;
        int status;
    };
    Bytes short_file(p.file.begin(), p.file.begin() + 41);
    Bytes b_too_far = p.file;
    put16(b_too_far, 0x28, static_cast<std::uint32_t>(p.file.size() - 35));
    Bytes no_magic = p.file;
    no_magic[32 + le16(p.file, 0x28)] = 'X';
    Bytes plain = make_exe(s);
    Bytes damaged = p.file;
    damaged[damaged.size() - 10] ^= 0x40;
    const Case cases[] = {
        {"41 bytes", short_file, ST_NOT_PACKED},
        {"B beyond the file", b_too_far, ST_NOT_PACKED},
        {"no magic at B + 32", no_magic, ST_NOT_PACKED},
        {"a plain EXE", plain, ST_NOT_PACKED},
        {"a damaged block", damaged, ST_PACKED_CRC},
    };
    for (const Case& c : cases) {
        int status = -1;
        unpack_pc(set_pc_run(1, 0, false), c.file, &status);
        EXPECT_EQ(status, c.status) << c.what;
    }
}

}  // namespace
}  // namespace vel::test
