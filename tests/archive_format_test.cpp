// The archive directory in memory: its bytes after every kind of change, the
// checks of a loaded archive (damaged and crafted ones included), block
// measuring, and the plan of a rewritten data area.
#include <gtest/gtest.h>

#include <random>

#include "archive/archive_format.hpp"
#include "archive_fixtures.hpp"

using namespace vel;
using namespace vel::test;

namespace {

ABytes buffer_bytes(const ArchiveState& arc) { return directory_image(arc); }

// Root node with A.C stored as "xyz" right behind the directory.
ABytes one_member_archive() {
    // Size 0x14 = 20 at byte 4, the CRC at 6, then the root node: next 20, an empty path, A.C with
    // offset 20, and the end-of-entries byte. Written out as bytes, it does not depend on
    // dir_block.
    ABytes dir = {0x51, 0x5a, 0x56, 0x41, 0x00, 0x14, 0xf3, 0x83, 0x00, 0x14,
                  0x00, 0x41, 0x2e, 0x43, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00};
    // The block takes 8 + 3 bytes and the trailer 4, so the file has 35 bytes and the trailer
    // begins at 31.
    return cat(cat(dir, stored_block(text("xyz"))), trailer(0));
}

TEST(ArchiveDirectory, NewArchiveIsTheSixteenByteEmptyOne) {
    ArchiveState arc = memory_archive({});
    new_directory(arc, 0, false);
    // Eight bytes of header and four of root node: next 12, the NUL of the empty path and the
    // end-of-entries byte. The four trailer bytes added below make up the sixteen.
    ABytes expected = {'Q', 'Z', 'V', 'A', 0x00, 0x0C, 0x03, 0xC0, 0x00, 0x0C, 0x00, 0x00};
    EXPECT_EQ(buffer_bytes(arc), expected);
    // And it loads, holding the root node alone.
    arc = memory_archive(cat(expected, trailer(0)));
    ASSERT_EQ(fatal_code([&] { load_directory(arc, false); }), 0);
    EXPECT_EQ(directory_size(arc), 12u);
    EXPECT_TRUE(node_is_empty(arc, kRootNode));
    EXPECT_EQ(node_next(arc, kRootNode), 12u);
}

TEST(ArchiveDirectory, GrowingUnderANewNodeShiftsEveryOffsetByTheGrowth) {
    ArchiveState arc = memory_archive(one_member_archive());
    load_directory(arc, true);
    DirPos node = append_node(arc, "C:\\SRC\\");  // the drive is dropped
    // The node starts where the 20-byte directory ended. Its path is kept as \SRC\, 5 bytes, so it
    // adds 5 + 4 = 9.
    EXPECT_EQ(node, 20u);
    EXPECT_EQ(arc.growth, 9);
    DirPos entry = insert_entry(arc, "MAIN.C", node);
    // The entry takes the place of the end-of-entries byte: 20 + 2 for next + 6 for the path and
    // its NUL = 28. It adds 6 + 5 = 11 bytes, which brings the growth to 20.
    EXPECT_EQ(entry, 28u);
    EXPECT_EQ(arc.growth, 20);
    fold_offsets(arc);  // the raw bytes below must hold the offsets themselves
    // Neither change has set the CRC, so it is put in by hand. It covers the raw bytes from 8 on
    // and therefore has to come after the fold.
    put_dir_word(arc, 6, crc16_update(arc.directory.get() + 8, directory_size(arc) - 8, 0));
    // Hand-computed: A.C moved from 20 to 40; the placeholder 0 took part in
    // the second shift.
    ABytes expected = {0x51, 0x5a, 0x56, 0x41, 0x00, 0x28, 0x22, 0xe2, 0x00, 0x14, 0x00, 0x41, 0x2e, 0x43,
                       0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x28, 0x5c, 0x53, 0x52, 0x43, 0x5c, 0x00,
                       0x4d, 0x41, 0x49, 0x4e, 0x2e, 0x43, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00};
    EXPECT_EQ(buffer_bytes(arc), expected);
    EXPECT_EQ(find_node(arc, "\\SRC\\"), node);
    EXPECT_EQ(find_node(arc, "D:\\SRC\\"), node);
    EXPECT_EQ(find_node(arc, "SRC\\"), kNone);
    EXPECT_EQ(find_entry(arc, "MAIN.C", node), entry);
    EXPECT_EQ(find_entry(arc, "MAIN.C", kRootNode), kNone);
    // The old block is still found in the file, growth or not.
    BlockMeasure old = measure_block(arc, find_entry(arc, "A.C", kRootNode));
    // The entry now says 40, while the block still lies at 20 in the stream; the growth of 20 is
    // the difference. The length is the 8-byte header plus 3 bytes of content.
    EXPECT_EQ(old.length, 11u);
    EXPECT_EQ(old.unpacked, 3u);
    EXPECT_EQ(old.packed, 3u);
}

TEST(ArchiveDirectory, RemovingEntriesAndNodesClosesUpAndLowersOffsets) {
    ArchiveState arc = memory_archive({});
    ABytes dir = dir_block({{"", {{"A.C", 100}, {"B.C", 200}}}, {"X\\", {{"Y", 300}}}, {"Z\\", {{"W", 400}}}});
    // The 400 zero bytes stand in for a data area; no block is measured here.
    arc = memory_archive(cat(cat(dir, ABytes(400, 0)), trailer(0)));
    load_directory(arc, false);
    std::uint32_t size = directory_size(arc);
    remove_entry(arc, find_entry(arc, "A.C", kRootNode));
    // A.C takes 3 + 5 = 8 bytes.
    EXPECT_EQ(directory_size(arc), size - 8);
    EXPECT_EQ(arc.growth, -8);
    // Looked up after the removal above, which moved the nodes behind the root. Removing the
    // node's own entry next does not move its start, so x stays good until the node goes.
    DirPos x = find_node(arc, "X\\");
    remove_entry(arc, find_entry(arc, "Y", x));
    EXPECT_TRUE(node_is_empty(arc, x));
    remove_node(arc, x);
    EXPECT_EQ(arc.growth, -8 - 6 - 6);
    remove_node(arc, kRootNode);  // never removed
    // What is left is a well-formed directory with every offset lowered.
    ABytes want = dir_block({{"", {{"B.C", 200 - 20}}}, {"Z\\", {{"W", 400 - 20}}}});
    fold_offsets(arc);  // the raw bytes below must hold the offsets themselves
    put_dir_word(arc, 6, crc16_update(arc.directory.get() + 8, directory_size(arc) - 8, 0));
    EXPECT_EQ(buffer_bytes(arc), want);
}

TEST(ArchiveDirectory, ShiftMovesOffsetsAtOrAboveTheThresholdAsSignedNumbers) {
    ABytes dir = dir_block({{"", {{"A", 50}, {"B", 60}, {"C", 70}, {"N", 0x80000010u}}}});
    ArchiveState arc = memory_archive(cat(dir, trailer(0)));
    load_directory(arc, false);
    // B lies exactly on the threshold and moves. N is far below it as a signed number, and the
    // growth stays 0 because the threshold is not 0.
    shift_offsets(arc, -5, 60);
    EXPECT_EQ(entry_offset(arc, find_entry(arc, "A", kRootNode)), 50u);
    EXPECT_EQ(entry_offset(arc, find_entry(arc, "B", kRootNode)), 55u);
    EXPECT_EQ(entry_offset(arc, find_entry(arc, "C", kRootNode)), 65u);
    EXPECT_EQ(arc.growth, 0);
    // An offset that is negative as a signed number is not moved by a
    // change of the directory's own length.
    shift_offsets(arc, 7, 0);
    EXPECT_EQ(entry_offset(arc, find_entry(arc, "A", kRootNode)), 57u);
    EXPECT_EQ(entry_offset(arc, find_entry(arc, "N", kRootNode)), 0x80000010u);
    EXPECT_EQ(arc.growth, 7);
}

TEST(ArchiveDirectory, EntryGrowthCountsANewNodeAndANewEntry) {
    ArchiveState arc = memory_archive(one_member_archive());
    load_directory(arc, true);
    // A name already in the directory costs nothing, a new one its length plus 5. For a new node
    // the path length plus 4 comes on top, counted without the drive: 5 + 4 for \LIB\.
    EXPECT_EQ(entry_growth(arc, "", "A.C"), 0u);
    EXPECT_EQ(entry_growth(arc, "", "B.C"), 8u);
    EXPECT_EQ(entry_growth(arc, "C:\\LIB\\", "X.C"), 9u + 8u);
}

// ---- Loading damaged and crafted archives ---------------------------------------------

struct LoadCase {
    const char* what;
    ABytes bytes;
    int code;
};

// Without recrc the stored CRC stays that of the unchanged bytes, so a change from byte 8 on has
// to end in the CRC error.
ABytes patched(ABytes b, std::size_t at, std::uint8_t value, bool recrc = false) {
    b[at] = value;
    if (recrc) fix_crc(b);
    return b;
}

// A directory whose nodes are given raw (next fields as written), with a
// right CRC, followed by a trailer.
ABytes raw_directory(const ABytes& nodes, int size_adjust = 0) {
    ABytes dir = text("QZVA");
    // Next fields count from the start of the block and the first node lies at 8, so a raw node
    // beginning with 0, 8 points at itself.
    put16(dir, static_cast<std::uint32_t>(8 + nodes.size() + size_adjust));
    put16(dir, 0);
    dir.insert(dir.end(), nodes.begin(), nodes.end());
    fix_crc(dir);
    return cat(dir, trailer(0));
}

std::vector<LoadCase> load_cases() {
    // The base is the 35-byte archive, and the codes also fix the order of the checks. A size byte
    // of 0x40 makes the size 0x4014, more than the file holds, and must give a read error; a size
    // of 6 must be called corrupt. Both leave the CRC wrong as well, so the size has to be judged
    // before it. The trailer value 33 points into the trailer itself, which begins at 31.
    ABytes good = one_member_archive();
    std::vector<LoadCase> cases = {
        {"three bytes cannot hold the trailer", {0, 0, 0}, ERR_CANT_READ},
        {"trailer beyond the end", cat(ABytes(good.begin(), good.end() - 4), trailer(1000)), ERR_NOT_ARCHIVE},
        {"trailer in the last bytes", cat(ABytes(good.begin(), good.end() - 4), trailer(33)), ERR_NOT_ARCHIVE},
        {"magic changed", patched(good, 3, 'B'), ERR_NOT_ARCHIVE},
        {"a byte of a node changed", patched(good, 12, 'X'), ERR_DIRECTORY_CRC},
        {"the CRC changed", patched(good, 7, 0), ERR_DIRECTORY_CRC},
        {"size beyond the file", patched(good, 4, 0x40), ERR_CANT_READ},
        {"size below the root node", raw_directory({0, 11, 0}, 0), ERR_CORRUPT_ARCHIVE},
        {"size below the header", patched(good, 5, 6), ERR_CORRUPT_ARCHIVE},
        // Crafted with a right CRC:
        {"next pointing at itself", raw_directory({0, 8, 0, 0}), ERR_CORRUPT_ARCHIVE},
        {"next pointing back", raw_directory({0, 12, 0, 0, 0, 8, 0, 0}), ERR_CORRUPT_ARCHIVE},
        {"next beyond the size", raw_directory({0, 40, 0, 0}), ERR_CORRUPT_ARCHIVE},
        {"last node short of the size", raw_directory({0, 12, 0, 0, 0, 0}), ERR_CORRUPT_ARCHIVE},
        {"path without its NUL", raw_directory({0, 12, 'A', 'B'}), ERR_CORRUPT_ARCHIVE},
        {"name without its NUL", raw_directory({0, 16, 0, 'A', 'B', 'C', 'D', 0}), ERR_CORRUPT_ARCHIVE},
        {"offset cut short", raw_directory({0, 16, 0, 'A', 0, 0, 0, 0}), ERR_CORRUPT_ARCHIVE},
        {"entries run past next", raw_directory({0, 14, 0, 'A', 0, 0, 0, 0, 0, 0, 0, 0}), ERR_CORRUPT_ARCHIVE},
        {"no end-of-entries byte", raw_directory({0, 18, 0, 'A', 0, 0, 0, 0, 0, 'Z'}), ERR_CORRUPT_ARCHIVE},
        {"directory over the trailer", [&] {
             // The file is 14 bytes long, so its last four, from 10 on, are read as the trailer.
             // They are all zero and give a believable start of 0, but the directory ends at 12,
             // two bytes into them.
             ABytes d = dir_block({{"", {}}});
             return cat(d, ABytes{0, 0});  // the trailer would start inside the block
         }(), ERR_CORRUPT_ARCHIVE},
    };
    return cases;
}

TEST(ArchiveLoad, EveryDamageEndsInItsOwnError) {
    for (const auto& c : load_cases()) {
        // Each mode gets an archive of its own, so nothing a failed load leaves behind can reach
        // the second one.
        ArchiveState arc = memory_archive(c.bytes);
        EXPECT_EQ(fatal_code([&] { load_directory(arc, false); }), c.code) << c.what;
        arc = memory_archive(c.bytes);
        EXPECT_EQ(fatal_code([&] { load_directory(arc, true); }), c.code) << c.what << " (for update)";
    }
}

TEST(ArchiveLoad, AnyOneChangedByteOfTheDirectoryIsCaught) {
    ABytes good = one_member_archive();
    for (std::size_t at = 0; at < 20; ++at) {
        // None of the masks is zero, so each of them really changes the byte.
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            ABytes bad = good;
            bad[at] ^= flip;
            ArchiveState arc = memory_archive(bad);
            int code = fatal_code([&] { load_directory(arc, false); });
            EXPECT_NE(code, 0) << "byte " << at;
            // Bytes 4 to 7 hold the size and the CRC. A wrong size can show itself in several
            // ways, so for them any error will do.
            if (at < 4) {
                EXPECT_EQ(code, ERR_NOT_ARCHIVE) << "byte " << at;
            }
            // A damaged node may also be malformed, yet the CRC error must win: the CRC is
            // compared before the nodes are looked into.
            if (at >= 8) {
                EXPECT_EQ(code, ERR_DIRECTORY_CRC) << "byte " << at;
            }
        }
    }
}

TEST(ArchiveLoad, AProgramPrefixIsSkippedByTheTrailer) {
    ABytes program = text("MZ this is a program");
    // The program has 20 bytes and the directory 20, so the block lies at 40. Entry offsets count
    // from the start of the file, unlike the next fields, which count from the start of the
    // directory.
    ABytes dir = dir_block({{"", {{"A.C", static_cast<std::uint32_t>(program.size() + 20)}}}});
    ArchiveState arc = memory_archive(cat(cat(cat(program, dir), stored_block(text("xyz"))), trailer(static_cast<std::uint32_t>(program.size()))));
    ASSERT_EQ(fatal_code([&] { load_directory(arc, false); }), 0);
    EXPECT_EQ(arc.archive_start, program.size());
    EXPECT_EQ(measure_block(arc, find_entry(arc, "A.C", kRootNode)).length, 11u);
}

// ---- Measuring blocks ---------------------------------------------------------------

struct MeasureCase {
    const char* what;
    std::uint32_t offset;  // of the only member's block
    ABytes data;           // the data area
    int code;
    std::uint32_t length;
};

TEST(ArchiveMeasure, BlocksMustBeginWithTheMagicAndLieInTheDataArea) {
    // A packed block has an 18-byte header: the magic and a 1, both lengths and six more bytes.
    // With four bytes of data it measures 22.
    ABytes packed_header = text("QZV");
    packed_header.push_back(1);
    put32(packed_header, 5000);  // unpacked
    put32(packed_header, 4);     // packed
    packed_header.insert(packed_header.end(), 6, 0);
    ABytes packed = cat(packed_header, {1, 2, 3, 4});
    // The directory takes 18 bytes, so the data area begins there. In the case of the huge packed
    // length, 18 + 0xFFFFFFF0 would wrap to 2 in 32 bits and seem to fit. For the offset at the
    // trailer, the empty block ends at 18 + 8 = 26, where the trailer starts.
    std::vector<MeasureCase> cases = {
        {"stored", 18, stored_block(text("abc")), 0, 11},
        {"empty stored", 18, stored_block({}), 0, 8},
        {"packed", 18, packed, 0, 22},
        {"packed cut short", 18, ABytes(packed.begin(), packed.end() - 1), ERR_CORRUPT_ARCHIVE, 0},
        {"stored cut short", 18, ABytes{'Q', 'Z', 'V', 0, 0, 0, 0, 9, 'a'}, ERR_CORRUPT_ARCHIVE, 0},
        {"huge packed length", 18, cat(ABytes(packed_header.begin(), packed_header.begin() + 8), ABytes{0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}), ERR_CORRUPT_ARCHIVE, 0},
        {"no magic", 18, text("QZX\0\0\0\0\0"), ERR_CORRUPT_ARCHIVE, 0},
        {"offset into the directory", 9, stored_block({}), ERR_CORRUPT_ARCHIVE, 0},
        {"offset in the prefix", 0, stored_block({}), ERR_CORRUPT_ARCHIVE, 0},
        {"offset past the end", 5000, stored_block({}), ERR_CORRUPT_ARCHIVE, 0},
        {"offset at the trailer", 18 + 8, stored_block({}), ERR_CORRUPT_ARCHIVE, 0},
        {"offset wrapping", 0xFFFFFFF0u, stored_block({}), ERR_CORRUPT_ARCHIVE, 0},
    };
    for (const auto& c : cases) {
        ABytes dir = dir_block({{"", {{"A", c.offset}}}});
        // The offsets in the table hold only for a directory of this length.
        ASSERT_EQ(dir.size(), 18u);
        ArchiveState arc = memory_archive(cat(cat(dir, c.data), trailer(0)));
        // Has to succeed even with a bad offset in the entry: a load does not judge offsets,
        // measuring the block does.
        load_directory(arc, false);
        std::uint32_t length = 0;
        EXPECT_EQ(fatal_code([&] { length = measure_block(arc, find_entry(arc, "A", kRootNode)).length; }), c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(length, c.length) << c.what;
        }
    }
    // The packed block's lengths, for the status line.
    ABytes dir = dir_block({{"", {{"A", 18}}}});
    ArchiveState arc = memory_archive(cat(cat(dir, packed), trailer(0)));
    load_directory(arc, false);
    BlockMeasure m = measure_block(arc, find_entry(arc, "A", kRootNode));
    EXPECT_EQ(m.unpacked, 5000u);
    EXPECT_EQ(m.packed, 4u);
}

// ---- The plan of the data area ---------------------------------------------------------

TEST(ArchivePlan, CutsAgreeWithCuttingTheBytesThemselves) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        // 200 to 499 random bytes, so that a cut in the wrong place shows up as a difference.
        ABytes data(200 + rng() % 300);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        ABytes dir = dir_block({{"", {}}});
        ArchiveState arc = memory_archive(cat(cat(dir, data), trailer(0)));
        load_directory(arc, false);
        // Starts the plan that the cuts below work on; end_rewrite closes it at the end of the
        // round.
        begin_rewrite(arc);
        ABytes model = data;
        for (int cut = 0; cut < 12 && !model.empty(); ++cut) {
            std::size_t at = rng() % model.size();
            // At least 1 and at most 40 bytes, and no more than remain behind at, so the cut stays
            // within the data.
            std::size_t n = 1 + rng() % std::min<std::size_t>(40, model.size() - at);
            // The data begins at 12, behind the empty directory. The position refers to the data
            // as already cut, not to the stream, so a later cut can span the seam of an earlier
            // one.
            cut_planned(arc, 12 + at, n);
            model.erase(model.begin() + static_cast<long>(at), model.begin() + static_cast<long>(at + n));
            ASSERT_EQ(planned_data_length(arc), model.size());
            ABytes seen(model.size());
            ASSERT_TRUE(read_planned(arc, 12, seen.data(), static_cast<std::uint32_t>(seen.size())));
            ASSERT_EQ(seen, model) << "round " << round << " cut " << cut;
        }
        std::uint8_t one;
        // The first byte behind the planned data and the last byte of the directory are both
        // outside what can be read.
        EXPECT_FALSE(read_planned(arc, 12 + model.size(), &one, 1));
        EXPECT_FALSE(read_planned(arc, 11, &one, 1));
        end_rewrite(arc);
    }
}

TEST(ArchivePlan, RemovingABlockCutsItFromThePlanAndLowersLaterOffsets) {
    // The blocks take 13, 15 and 9 bytes, which puts A at 30, B at 43 and C at 58.
    ABytes a = stored_block(text("first")), b = stored_block(text("second!")), c = stored_block(text("3"));
    std::uint32_t base = 30;
    ABytes dir = dir_block({{"", {{"A", base}, {"B", base + static_cast<std::uint32_t>(a.size())},
                                  {"C", base + static_cast<std::uint32_t>(a.size() + b.size())}}}});
    // The offsets were worked out from base before the directory was built, so its length must
    // agree.
    ASSERT_EQ(dir.size(), base);
    ArchiveState arc = memory_archive(cat(cat(cat(cat(dir, a), b), c), trailer(0)));
    load_directory(arc, false);
    begin_rewrite(arc);
    remove_block(arc, find_entry(arc, "B", kRootNode));
    // 13 + 9 = 22 bytes remain.
    EXPECT_EQ(planned_data_length(arc), a.size() + c.size());
    // A keeps its offset because the directory keeps its length: the entry of B is still there,
    // and only its block is gone. Taking out the 6-byte entry as well would have lowered A to 24.
    EXPECT_EQ(entry_offset(arc, find_entry(arc, "A", kRootNode)), base);
    // 58 - 15 = 43, where B used to begin.
    EXPECT_EQ(entry_offset(arc, find_entry(arc, "C", kRootNode)), base + a.size());
    // C is found at its new place in the plan.
    BlockMeasure moved = measure_block(arc, find_entry(arc, "C", kRootNode));
    // In the stream, position 43 still belongs to the 15-byte block of B. A length of 9 shows that
    // the measuring went through the plan.
    EXPECT_EQ(moved.length, c.size());
    EXPECT_EQ(moved.unpacked, 1u);
    EXPECT_TRUE(arc.plan_changed);
}

}  // namespace
