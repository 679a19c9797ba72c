// The archive commands end to end: the real binary in temporary trees, the
// archive bytes it leaves (hand-computed for small cases), its output, and
// what extract writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive_fixtures.hpp"
#include "codec/memory_codec.hpp"
#include "support/pack_corpus.hpp"
#include "support/run_vel.hpp"

namespace fs = std::filesystem;
using namespace vel::test;
using Bytes = std::vector<unsigned char>;

namespace {

// Builds the line expected for one member. The name is padded or cut to 20 characters, so a
// 100-character name shows its first 20. The leading carriage return is there because the program
// prints the member's path first and then draws this line over it. The ratio comes in as finished
// text, and an empty status leaves out the last bracket.
std::string line(const std::string& name, unsigned long unpacked, unsigned long packed, const char* ratio,
                 const std::string& status = "") {
    char buf[256];
    std::snprintf(buf, sizeof buf, "\r%-20.20s [%8lu] [%8lu] [%s]", name.c_str(), unpacked, packed, ratio);
    std::string s = buf;
    if (!status.empty()) s += " [" + status + "]";
    return s + "\n";
}

// Builds the closing line. Its leading newline gives the blank line between the members and the
// sum, and the count is right-aligned in four places, which is why other tests search for "   1
// file(s)" with three spaces.
std::string totals(unsigned count, unsigned long unpacked, unsigned long packed, const char* ratio) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "\n%4u file(s)         [%8lu] [%8lu] [%s] [T]\n", count, unpacked, packed, ratio);
    return buf;
}

using vel::test::random_bytes;
using vel::test::text_bytes;

// The fixtures hand out ABytes while files are read as Bytes; converting lets EXPECT_EQ compare
// the two directly.
Bytes B(const ABytes& a) { return Bytes(a.begin(), a.end()); }

// Reads four bytes, highest first: 00 00 00 24 gives 36. Each of the upper bytes is widened before
// its shift, so a first byte of 0x80 or more does not land in the sign bit of an int. There is no
// bounds check; the caller must have four bytes at this position.
std::uint32_t be32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The archive that c ARC A.C SRC\B.C makes of "abc" and an empty file.
const Bytes kTwoMembers = {0x51, 0x5a, 0x56, 0x41, 0x00, 0x24, 0xe8, 0xd3, 0x00, 0x14, 0x00, 0x41, 0x2e, 0x43, 0x00,
                           0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x24, 0x53, 0x52, 0x43, 0x5c, 0x00, 0x42, 0x2e, 0x43,
                           0x00, 0x00, 0x00, 0x00, 0x2f, 0x00, 0x51, 0x5a, 0x56, 0x00, 0x00, 0x00, 0x00, 0x03, 0x61,
                           0x62, 0x63, 0x51, 0x5a, 0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Gives each test its own directory, which is also the current directory of the commands it runs.
// Names on the command line and names passed to put and get therefore mean the same files, apart
// from the backslashes the commands take.
class ArchiveCommands : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string& name) const { return dir.file(name); }
    RunResult vel(const std::vector<std::string>& args) { return run_vel(args, dir.path()); }
    // Makes the parent directories first, so a test can lay SRC/SUB/DEEP.H without creating SRC
    // and SUB itself.
    void put(const std::string& name, const Bytes& bytes) {
        fs::create_directories(fs::path(path(name)).parent_path());
        write_file(path(name), bytes);
    }
    void put(const std::string& name, const std::string& s) { put(name, Bytes(s.begin(), s.end())); }
    Bytes get(const std::string& name) { return read_file(path(name)); }
};

TEST_F(ArchiveCommands, CreateWithoutFilesLeavesTheEmptyArchive) {
    RunResult r = vel({"c", "NEW", "NOPE.*"});
    EXPECT_EQ(r.exit_code, 2) << "a name that found nothing fails the run";
    EXPECT_EQ(mask_elapsed(r.out), std::string(kBanner) + "CREATING ARCHIVE: NEW.QZV\n\n" + totals(0, 0, 0, " 0.00%"));
    EXPECT_EQ(r.err, "Can't Find: NOPE.*\n");
    // Twelve directory bytes and a four-byte trailer. The size 12 at offset 4 covers the 8-byte
    // head, the root node's end offset (2 bytes, again 12), its empty name and the zero that ends
    // its entries.
    EXPECT_EQ(get("NEW.QZV"), (Bytes{'Q', 'Z', 'V', 'A', 0, 12, 0x03, 0xC0, 0, 12, 0, 0, 0, 0, 0, 0}));
    // It loads and lists nothing.
    r = vel({"l", "NEW"});
    EXPECT_EQ(mask_elapsed(r.out), std::string(kBanner) + "LISTING ARCHIVE: NEW.QZV\n\n" + totals(0, 0, 0, " 0.00%"));
}

TEST_F(ArchiveCommands, CreateAddAndDeleteGiveTheHandComputedBytes) {
    put("A.C", "abc");
    put("SRC/B.C", "");
    RunResult r = vel({"c", "ARC", "A.C", "SRC\\B.C"});
    // A member outside the root is announced by a "Directory:" line. Its full path is printed
    // before the carriage return, but the line itself holds just the last part of the name.
    EXPECT_EQ(mask_elapsed(r.out), std::string(kBanner) + "CREATING ARCHIVE: ARC.QZV\n\nA.C " +
                                       line("A.C", 3, 3, " 0.00%", "STORING") + "Directory: SRC\\\nSRC\\B.C " +
                                       line("B.C", 0, 0, " 0.00%", "STORING") + totals(2, 3, 3, " 0.00%"));
    // The directory is 0x24 = 36 bytes long, so the block of A.C starts at 36. It takes 8 + 3 = 11
    // bytes, which puts the block of B.C at 0x2f = 47; that block is a bare 8-byte head, and the
    // zero trailer follows at 55.
    EXPECT_EQ(get("ARC.QZV"), kTwoMembers);

    // Replacing A.C: its old block goes, its entry stays where it was, the
    // new block comes last.
    put("A.C", "abcd");
    r = vel({"a", "ARC", "A.C"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The directory keeps its 36 bytes, but the offsets change places: B.C now has 0x24 = 36, and
    // A.C has 0x2c = 44, right behind the 8-byte block of the empty file.
    EXPECT_EQ(get("ARC.QZV"),
              (Bytes{0x51, 0x5a, 0x56, 0x41, 0x00, 0x24, 0xba, 0x56, 0x00, 0x14, 0x00, 0x41, 0x2e, 0x43, 0x00,
                     0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x24, 0x53, 0x52, 0x43, 0x5c, 0x00, 0x42, 0x2e, 0x43,
                     0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x51, 0x5a, 0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x51,
                     0x5a, 0x56, 0x00, 0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x64, 0x00, 0x00, 0x00, 0x00}));

    // Deleting the only member of SRC\ takes the node with it.
    r = vel({"d", "ARC", "SRC\\*.*"});
    EXPECT_EQ(mask_elapsed(r.out), std::string(kBanner) + "DELETING FROM ARCHIVE: ARC.QZV\n\nDirectory: SRC\\\n" +
                                       "SRC\\B.C " + line("B.C", 0, 0, " 0.00%", "DELETED") +
                                       totals(1, 0, 0, " 0.00%"));
    EXPECT_EQ(get("ARC.QZV"), (Bytes{0x51, 0x5a, 0x56, 0x41, 0x00, 0x14, 0xf3, 0x83, 0x00, 0x14, 0x00, 0x41,
                                     0x2e, 0x43, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x51, 0x5a, 0x56, 0x00,
                                     0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x64, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(ArchiveCommands, AFileNamedTwiceHasOneEntryPointingAtItsSecondCopy) {
    put("A.C", "abc");
    RunResult r = vel({"c", "ARC", "A.C", "A.C"});
    EXPECT_EQ(r.exit_code, 0);
    // Both copies are in the data, at 20 and at 20 + 11 = 31. The single entry holds 0x1f = 31, so
    // no entry refers to the first copy.
    EXPECT_EQ(get("ARC.QZV"),
              (Bytes{0x51, 0x5a, 0x56, 0x41, 0x00, 0x14, 0xc3, 0x84, 0x00, 0x14, 0x00, 0x41, 0x2e, 0x43, 0x00, 0x00,
                     0x00, 0x00, 0x1f, 0x00, 0x51, 0x5a, 0x56, 0x00, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x51,
                     0x5a, 0x56, 0x00, 0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x00}));
}

// Finds the member's block in an archive holding one member per name in the
// root node, in the order they were added.
Bytes member_block(const Bytes& arc, std::size_t index) {
    // 8 bytes of head, 2 for the node's end offset and 1 for the root's empty name make 11.
    std::size_t at = 11;  // first entry of the root node
    for (std::size_t i = 0; i < index; ++i) {
        while (arc[at] != 0) ++at;
        // Steps over the zero that ends the name and the four-byte offset behind it. The index is
        // not checked, so it must be that of an existing member.
        at += 5;
    }
    while (arc[at] != 0) ++at;
    std::uint32_t offset = be32_at(arc, at + 1);
    // Byte 3 of a block is its method. A stored block (0) has its data length at 4 and 8 bytes of
    // head, so "ab" takes 10 bytes in all; a packed one has the length of its packed data at 8 and
    // 18 bytes besides.
    std::uint32_t length = arc[offset + 3] == 0 ? be32_at(arc, offset + 4) + 8 : be32_at(arc, offset + 8) + 18;
    return Bytes(arc.begin() + offset, arc.begin() + offset + length);
}

TEST_F(ArchiveCommands, PackWhatShrinksStoreTheRestCopyWhatIsPackedAlready) {
    Bytes text = text_bytes(5000, 1), noise = random_bytes(3000, 2), tiny = {'a', 'b'};
    // The expected block is made with method 1, while the command below names no method; that the
    // two agree also pins method 1 as the command's default.
    auto packed = vel::pack_memory(std::vector<std::uint8_t>(text.begin(), text.end()), vel::PackParams::for_method(1));
    Bytes already(packed.block.begin(), packed.block.end());
    put("TEXT.TXT", text);
    put("NOISE.BIN", noise);
    put("TINY", tiny);
    put("PACKED.QZ", already);
    RunResult r = vel({"c", "ARC", "TEXT.TXT", "NOISE.BIN", "TINY", "PACKED.QZ"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::string out = mask_elapsed(r.out);
    EXPECT_NE(out.find(line("NOISE.BIN", 3000, 3000, " 0.00%", "STORING")), std::string::npos) << out;
    EXPECT_NE(out.find(line("TINY", 2, 2, " 0.00%", "STORING")), std::string::npos) << out;
    // The lengths shown are those of the source file, which is a block already. No second 8-byte
    // head is put around it, as the comparison of member 3 below confirms.
    EXPECT_NE(out.find(line("PACKED.QZ", already.size(), already.size(), " 0.00%", "STORING")), std::string::npos);
    Bytes arc = get("ARC.QZV");
    // The packer's own block, the very bytes that packing in memory gives.
    EXPECT_EQ(member_block(arc, 0), already);
    EXPECT_EQ(member_block(arc, 1), B(stored_block(ABytes(noise.begin(), noise.end()))));
    EXPECT_EQ(member_block(arc, 2), B(stored_block({'a', 'b'})));
    EXPECT_EQ(member_block(arc, 3), already);  // copied as it is

    // With -m0 everything is stored.
    r = vel({"c", "ARC0", "-m0", "TEXT.TXT"});
    // The same text that shrank above is now stored, so -m0 overrides the choice by size.
    EXPECT_NE(mask_elapsed(r.out).find(line("TEXT.TXT", 5000, 5000, " 0.00%", "STORING")), std::string::npos);
    EXPECT_EQ(member_block(get("ARC0.QZV"), 0), B(stored_block(ABytes(text.begin(), text.end()))));

    // Method 2 with a key: shown in the heading, and the member comes back.
    r = vel({"c", "ARC2", "-m2", "-k0x1F", "TEXT.TXT"});
    EXPECT_NE(r.out.find("CREATING ARCHIVE: ARC2.QZV USING THE KEY: 0x1f\n\n"), std::string::npos);
    // The method byte shows that -m2 reached the packer; extracting with the same key then shows
    // that the data survives the round trip.
    EXPECT_EQ(member_block(get("ARC2.QZV"), 0)[3], 2);
    r = vel({"x", "ARC2", "-k0x1F", "-tOUT"});
    EXPECT_EQ(get("OUT/TEXT.TXT"), text);
}

TEST_F(ArchiveCommands, CreateOnAProgramAppendsTheArchiveBehindIt) {
    Bytes program = {'M', 'Z'};
    // Two bytes and these 98 make a program of exactly 100 bytes, the number that the offsets
    // below are measured against.
    for (int i = 0; i < 98; ++i) program.push_back(static_cast<unsigned char>(i * 7));
    put("GAME.EXE", program);
    fs::permissions(path("GAME.EXE"), fs::perms(0755));
    put("LEVEL.DAT", text_bytes(3000, 1));
    RunResult r = vel({"c", "GAME.EXE", "LEVEL.DAT"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    Bytes arc = get("GAME.EXE");
    EXPECT_EQ(Bytes(arc.begin(), arc.begin() + 100), program);
    // The last four bytes of the file tell where the archive starts. Here that is 100; in an
    // archive that stands alone they are zero.
    EXPECT_EQ(be32_at(arc, arc.size() - 4), 100u);
    EXPECT_EQ(Bytes(arc.begin() + 100, arc.begin() + 104), (Bytes{'Q', 'Z', 'V', 'A'}));
    // The data offset counts from the file's start: right behind the directory.
    std::uint32_t dir_size = static_cast<std::uint32_t>(arc[104] << 8 | arc[105]);
    // Position of the member's offset field: the archive's start at 100, 8 bytes of head, 3 for
    // the root node's end offset and empty name, and 10 for "LEVEL.DAT" with its zero.
    EXPECT_EQ(be32_at(arc, 100 + 8 + 3 + 10), 100 + dir_size);
    r = vel({"x", "GAME.EXE", "-tOUT"});
    EXPECT_EQ(get("OUT/LEVEL.DAT"), text_bytes(3000, 1));
    // Still the program it was, runnable as before.
    EXPECT_EQ(fs::status(path("GAME.EXE")).permissions(), fs::perms(0755));
}

TEST_F(ArchiveCommands, CreateReplacesAnExistingArchiveWhole) {
    put("A.C", "abc");
    put("SRC/B.C", "");
    vel({"c", "ARC", "A.C", "SRC\\B.C"});
    put("Z", "z");
    vel({"c", "ARC", "Z"});
    // The offset 18 is the empty directory's 12 bytes plus one entry of 6: "Z", its zero and four
    // offset bytes. Comparing the whole file shows that nothing of A.C or B.C is left behind.
    EXPECT_EQ(get("ARC.QZV"), B(cat(cat(dir_block({{"", {{"Z", 18}}}}), stored_block({'z'})), trailer(0))));
}

TEST_F(ArchiveCommands, OpeningFailuresAreFatal) {
    // Create looks into a file that already exists before it writes. One byte is too short to be
    // read as an archive or a program, so the run stops and the file must keep its byte.
    put("SHORT.QZV", Bytes{'M'});
    RunResult r = vel({"c", "SHORT", "X"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Can't Read: SHORT.QZV\n") << r.out;
    EXPECT_EQ(get("SHORT.QZV"), Bytes{'M'});
    // These commands need an existing archive. X does not exist either, so the exact error text
    // shows that the archive is opened before the names are looked up, and the last check that a
    // failed add leaves no new file.
    for (const char* cmd : {"a", "d", "e", "l", "x"}) {
        r = vel({cmd, "NOPE", "X"});
        EXPECT_EQ(r.exit_code, 1) << cmd;
        EXPECT_EQ(r.err, "Can't Open: NOPE.QZV\n") << cmd << r.out;
        EXPECT_FALSE(file_exists(path("NOPE.QZV"))) << cmd;
    }
    put("JUNK.QZV", text_bytes(100, 1));
    r = vel({"a", "JUNK", "X"});
    EXPECT_EQ(r.err, "Not an QZV Archive: JUNK.QZV\n") << r.out;
}

TEST_F(ArchiveCommands, TheArchiveIsNeverAddedToItself) {
    put("A.C", "abc");
    vel({"c", "ARC", "A.C"});
    RunResult r = vel({"a", "ARC", "*.*"});
    // The heading also names ARC.QZV, but ends the line there. The space after the name makes the
    // search match just a member's path.
    EXPECT_EQ(r.out.find("ARC.QZV "), std::string::npos) << r.out;
    r = vel({"l", "ARC"});
    EXPECT_NE(r.out.find("   1 file(s)"), std::string::npos) << r.out;
}

TEST_F(ArchiveCommands, TheDirectoryFillsUpAndStopsTheAdd) {
    // Names of 100 characters: each entry takes 105 bytes, so the directory
    // first reaches 65,420 bytes with the 623rd file (12 + 623 * 105).
    std::vector<std::string> names;
    // 640 files are more than the 623 that fit, so some are left over for the two later adds. The
    // stem's 5 characters, 91 X's and ".DAT" give the 100 characters the arithmetic needs.
    for (int i = 0; i < 640; ++i) {
        char stem[8];
        std::snprintf(stem, sizeof stem, "F%04d", i);
        names.push_back(std::string(stem) + std::string(91, 'X') + ".DAT");
        put(names.back(), std::string(1, static_cast<char>('a' + i % 26)));
    }
    ASSERT_EQ(names[0].size(), 100u);
    RunResult r = vel({"c", "ARC", "F*.DAT"});
    ASSERT_EQ(r.exit_code, 2) << "the files left out failed";
    std::string out = mask_elapsed(r.out);
    // Index 622 is the 623rd file. With 622 entries the directory has 65,322 bytes, still below
    // the limit; this one brings it to 65,427, so it goes in and is the last. At one byte a file,
    // both sums are 623.
    std::string last = line(names[622], 1, 1, " 0.00%", "STORING");
    EXPECT_NE(out.find(last + totals(623, 623, 623, " 0.00%")), std::string::npos) << out.substr(out.size() - 400);
    EXPECT_EQ(r.err, "Archive Directory Full!\n");
    EXPECT_EQ(out.find(names[623]), std::string::npos);
    Bytes arc = get("ARC.QZV");
    EXPECT_EQ(arc[4] << 8 | arc[5], 12 + 623 * 105);

    // One more file still fits in the 16-bit size (65,532 bytes) and ends
    // the add at once; after that nothing fits and nothing changes.
    r = vel({"a", "ARC", names[630]});
    EXPECT_EQ(r.err, "Archive Directory Full!\n");
    EXPECT_NE(r.out.find("   1 file(s)"), std::string::npos);
    Bytes before = get("ARC.QZV");
    EXPECT_EQ(before[4] << 8 | before[5], 65532);
    // Another entry would need 65,532 + 105 = 65,637 bytes, more than the 65,535 a 16-bit size can
    // hold. The add must fail and leave the archive as it was, byte for byte.
    r = vel({"a", "ARC", names[631]});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Archive Directory Full!\n");
    EXPECT_EQ(get("ARC.QZV"), before);
    r = vel({"l", "ARC"});
    EXPECT_NE(r.out.find(" 624 file(s)"), std::string::npos);
}

// ---- Extract and list ------------------------------------------------------------------

class ArchiveExtract : public ArchiveCommands {
protected:
    // Leaves four members in three nodes, with README first and MAIN.C second in the root; the
    // damage tests find their member by that position. A failed ASSERT here keeps the test body
    // from running.
    void SetUp() override {
        put("README", text_bytes(700, 3));
        put("MAIN.C", text_bytes(2000, 4));
        put("SRC/MAIN.C", text_bytes(1500, 5));
        put("SRC/SUB/DEEP.H", text_bytes(30, 6));
        RunResult r = vel({"c", "ARC", "-r", "*"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        r = vel({"a", "ARC", "-r", "*.C", "*.H"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
    }
};

TEST_F(ArchiveExtract, ListWithoutNamesChecksEveryMemberAndRemovesItsScratchFile) {
    RunResult r = vel({"l", "ARC"});
    std::string out = mask_elapsed(r.out);
    for (const char* name : {"README ", "MAIN.C ", "SRC\\MAIN.C ", "SRC\\SUB\\DEEP.H "})
        EXPECT_NE(out.find(name), std::string::npos) << name << out;
    EXPECT_NE(out.find("   4 file(s)"), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos);
    // Checking a member goes through a scratch file in the current directory, which must be gone
    // when the list ends.
    EXPECT_FALSE(file_exists(path("QZVTEMP2.$$$")));
}

TEST_F(ArchiveExtract, ExtractFlattensAndExtractWithPathsRecreates) {
    RunResult r = vel({"e", "ARC", "-tFLAT"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // MAIN.C twice: the one selected last (SRC\MAIN.C) remains.
    EXPECT_EQ(get("FLAT/MAIN.C"), text_bytes(1500, 5));
    EXPECT_EQ(get("FLAT/DEEP.H"), text_bytes(30, 6));
    r = vel({"x", "ARC", "-tTREE"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(get("TREE/MAIN.C"), text_bytes(2000, 4));
    EXPECT_EQ(get("TREE/SRC/MAIN.C"), text_bytes(1500, 5));
    EXPECT_EQ(get("TREE/SRC/SUB/DEEP.H"), text_bytes(30, 6));
    EXPECT_EQ(get("TREE/README"), text_bytes(700, 3));
    // Without a target, below the current directory.
    fs::remove_all(path("SRC"));
    // The source directory was removed just before, so SRC/MAIN.C can come from this extract
    // alone.
    r = vel({"x", "ARC", "SRC\\*.*"});
    EXPECT_EQ(get("SRC/MAIN.C"), text_bytes(1500, 5));
    EXPECT_FALSE(file_exists(path("SRC/SUB/DEEP.H")));  // no -r: only the node SRC\ itself
    EXPECT_EQ(r.out.find("Unsafe"), std::string::npos);
}

TEST_F(ArchiveExtract, ADamagedMemberLosesItsFileButNotTheOthers) {
    Bytes arc = get("ARC.QZV");
    // Damage the packed stream of MAIN.C (root, second entry): one byte
    // in the middle of its block.
    std::size_t at = 11;
    while (arc[at] != 0) ++at;
    // Past the zero behind README and its four offset bytes stands the second entry's name. It is
    // asserted below, so a change in entry order stops the test instead of damaging another
    // member.
    at += 5;
    std::string second(reinterpret_cast<const char*>(&arc[at]));
    ASSERT_EQ(second, "MAIN.C");
    std::uint32_t offset = be32_at(arc, at + second.size() + 1);
    ASSERT_EQ(arc[offset + 3], 1);
    // Offset 40 lies beyond the 18 bytes a packed block has besides its data, so the block is
    // still recognised and the fault shows up when its data is checked. An XOR with a nonzero
    // value is certain to change the byte.
    arc[offset + 40] ^= 0x55;
    write_file(path("ARC.QZV"), arc);
    RunResult r = vel({"x", "ARC", "-tOUT"});
    EXPECT_EQ(r.exit_code, 2) << "a damaged member fails the run";
    EXPECT_NE(r.out.find("[PACKED DATA CRC ERROR]"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(path("OUT/MAIN.C")));
    EXPECT_EQ(get("OUT/SRC/MAIN.C"), text_bytes(1500, 5));
    EXPECT_EQ(get("OUT/README"), text_bytes(700, 3));
}

TEST_F(ArchiveExtract, ACorruptBlockEndsTheRun) {
    Bytes arc = get("ARC.QZV");
    std::size_t at = 11;
    while (arc[at] != 0) ++at;
    std::uint32_t offset = be32_at(arc, at + 1);
    // This breaks the block's opening "QZV" mark instead of its data. A damaged stream costs one
    // member and exit code 2; a block that is not recognised ends the whole run with 1.
    arc[offset] = 'X';
    write_file(path("ARC.QZV"), arc);
    RunResult r = vel({"l", "ARC"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Corrupt Archive: ARC.QZV\n") << r.out;
}

// ---- Delete ---------------------------------------------------------------------------

TEST_F(ArchiveExtract, DeleteKeepsTheSelectionInStep) {
    // SRC\ holds MAIN.C; the root holds README and MAIN.C next to each other.
    // README is named twice: the second time it is gone and selects nothing.
    RunResult r = vel({"d", "ARC", "README", "MAIN.C", "README"});
    std::string out = mask_elapsed(r.out);
    std::size_t count = 0;
    // Counts the status marks, going on one character past each hit so that the same one is not
    // found again.
    for (std::size_t at = out.find("[DELETED]"); at != std::string::npos; at = out.find("[DELETED]", at + 1)) ++count;
    EXPECT_EQ(count, 2u) << out;
    // The path, the carriage return and the redrawn line stand together, so README was both
    // announced and deleted.
    EXPECT_NE(out.find("README \rREADME "), std::string::npos) << out;
    EXPECT_NE(out.find("   2 file(s)"), std::string::npos) << out;
    r = vel({"l", "ARC"});
    EXPECT_EQ(r.out.find("README"), std::string::npos);
    EXPECT_NE(r.out.find("SRC\\MAIN.C "), std::string::npos);
    EXPECT_NE(r.out.find("   2 file(s)"), std::string::npos) << r.out;
}

TEST_F(ArchiveExtract, DeletingEverythingLeavesTheEmptyArchive) {
    struct stat before {};
    ::stat(path("ARC.QZV").c_str(), &before);
    RunResult r = vel({"d", "ARC"});
    EXPECT_NE(r.out.find("   0 file(s)"), std::string::npos);
    struct stat after {};
    ::stat(path("ARC.QZV").c_str(), &after);
    // The same inode number means that no new file took the archive's place: a delete without
    // names selects nothing.
    EXPECT_EQ(before.st_ino, after.st_ino);  // not even rewritten
    r = vel({"d", "ARC", "-r", "*.*"});
    EXPECT_NE(r.out.find("   4 file(s)"), std::string::npos) << r.out;
    // All three nodes had members; the emptied root stays while the other two go, which gives the
    // same 16 bytes as a create that found no files.
    EXPECT_EQ(get("ARC.QZV"), (Bytes{'Q', 'Z', 'V', 'A', 0, 12, 0x03, 0xC0, 0, 12, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ArchiveExtract, TheDeletedLineShowsTheBlockLengths) {
    // The member is selected by its full path, two directories down, while the deleted line
    // repeats just DEEP.H.
    RunResult r = vel({"d", "ARC", "SRC\\SUB\\DEEP.H"});
    // Stored (30 bytes): both lengths are the file's.
    EXPECT_NE(mask_elapsed(r.out).find("SRC\\SUB\\DEEP.H " + line("DEEP.H", 30, 30, " 0.00%", "DELETED")),
              std::string::npos)
        << r.out;
}

}  // namespace
