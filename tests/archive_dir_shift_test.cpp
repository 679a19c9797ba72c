// The pending move of the directory's entry offsets: after every change the
// directory must hold, byte for byte, what a directory that moves every
// offset and re-derives every next field at each change holds (the plain
// model below), read the same through the accessors, and stay sound.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "archive/archive_format.hpp"
#include "archive_fixtures.hpp"

using namespace vel;
using namespace vel::test;

namespace {

// The plain model: a directory block in a vector, changed as the format
// describes and with every offset moved by a walk over the whole block.
struct Plain {
    // The whole block, header included: the size word at 4, the CRC at 6, the nodes from kRootNode
    // on. Positions count from its first byte, as the next fields do, so a position found in the
    // directory under test can be used here unchanged.
    ABytes b;
    // Sum of the deltas of the shifts with threshold 0, compared with arc.growth after each step.
    std::int32_t growth = 0;

    // Numbers are stored high byte first: the bytes 01 2C read as 300.
    std::uint32_t word(std::uint32_t at) const { return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]); }
    std::uint32_t lng(std::uint32_t at) const { return word(at) << 16 | word(at + 2); }
    void put_word(std::uint32_t at, std::uint32_t v) {
        b[at] = static_cast<std::uint8_t>(v >> 8);
        b[at + 1] = static_cast<std::uint8_t>(v);
    }
    void put_long(std::uint32_t at, std::uint32_t v) {
        put_word(at, v >> 16);
        put_word(at + 2, v & 0xFFFF);
    }
    std::uint32_t size() const { return word(4); }
    void resize(std::uint32_t size) {
        b.resize(size);
        put_word(4, size);
    }
    // Finds its way by the NULs in the block, not by the next fields: those are stale after an
    // insertion or erasure, and the walk writes them anew as it goes. The size word must already
    // be the new one, since the loop ends on it.
    void shift(std::int32_t delta, std::int32_t threshold) {
        std::uint32_t node = kRootNode;
        while (node < size()) {
            std::uint32_t at = node + 2;
            while (b[at] != 0) ++at;
            ++at;
            // An entry begins with a non-empty name, so a zero byte here is the node's
            // end-of-entries byte.
            while (b[at] != 0) {
                while (b[at] != 0) ++at;
                ++at;
                std::uint32_t offset = lng(at);
                // Compared as a signed number: with threshold 0 an offset of 0xFFFFFFF0 counts as
                // -16 and stays put.
                if (static_cast<std::int32_t>(offset) >= threshold)
                    put_long(at, offset + static_cast<std::uint32_t>(delta));
                at += 4;
            }
            // at stands on the end-of-entries byte, so the next node, or the end of the block, is
            // one further.
            put_word(node, at + 1);
            node = at + 1;
        }
        // Shifts with another threshold leave growth alone, even when they move offsets.
        if (threshold == 0) growth += delta;
    }
    void append_node(const std::string& path) {
        std::uint32_t node = size();
        ABytes add;
        put16(add, node + static_cast<std::uint32_t>(path.size()) + 4);
        add.insert(add.end(), path.begin(), path.end());
        add.push_back(0);
        add.push_back(0);
        b.insert(b.end(), add.begin(), add.end());
        put_word(4, static_cast<std::uint32_t>(b.size()));
        shift(static_cast<std::int32_t>(add.size()), 0);
    }
    void insert_entry(const std::string& name, std::uint32_t node) {
        // The byte before next is the end-of-entries byte. The new entry goes in front of it and
        // so becomes the node's last. This relies on the next field being right, which the shift
        // at the end of the previous change saw to.
        std::uint32_t at = word(node) - 1;
        ABytes add(name.begin(), name.end());
        add.push_back(0);
        // The placeholder is in the block before the shift runs and moves with the rest: after
        // inserting X it reads 6, not 0.
        put32(add, 0);
        b.insert(b.begin() + at, add.begin(), add.end());
        put_word(4, static_cast<std::uint32_t>(b.size()));
        shift(static_cast<std::int32_t>(add.size()), 0);
    }
    // Serves for a single entry and for a whole node. Offsets may drop below zero: 3 less a
    // removed 6-byte entry is -3, and later shifts with threshold 0 leave that alone.
    void remove(std::uint32_t at, std::uint32_t length) {
        b.erase(b.begin() + at, b.begin() + at + length);
        put_word(4, static_cast<std::uint32_t>(b.size()));
        shift(-static_cast<std::int32_t>(length), 0);
    }
};

enum class Op { append, insert, remove_entry, remove_node, set, shift };

// The value has 64 bits so that a braced step can hold an unsigned offset such as 0xFFFFFFF0 as
// well as a negative delta without narrowing.
struct Step {
    Op op;
    std::string node = {};  // the node's path
    std::string name = {};  // the entry's name
    std::int64_t value = 0;      // set: the offset; shift: the delta
    std::int32_t threshold = 0;  // shift
};

// Applies the step to both; the node and entry are found in the directory
// under test (the two have one layout, which the caller checks).
void apply(ArchiveState& arc, Plain& plain, const Step& s) {
    // Both positions are looked up before anything changes and then serve the two sides. An append
    // has no node yet and a shift needs none.
    DirPos node = s.op == Op::append || s.op == Op::shift ? kNone : find_node(arc, s.node);
    DirPos entry = node != kNone && !s.name.empty() ? find_entry(arc, s.name, node) : kNone;
    switch (s.op) {
    case Op::append:
        append_node(arc, s.node);
        plain.append_node(s.node);
        break;
    case Op::insert:
        ASSERT_NE(node, kNone);
        insert_entry(arc, s.name, node);
        plain.insert_entry(s.name, node);
        break;
    case Op::remove_entry:
        ASSERT_NE(entry, kNone);
        // An entry is its name, a NUL and four offset bytes, hence the 5.
        plain.remove(entry, static_cast<std::uint32_t>(s.name.size()) + 5);
        remove_entry(arc, entry);
        break;
    case Op::remove_node:
        ASSERT_NE(node, kNone);
        // The root node stays even when its removal is asked for, so the model skips it, while the
        // call below is still made and must change nothing.
        if (node != kRootNode) plain.remove(node, plain.word(node) - node);
        remove_node(arc, node);
        break;
    case Op::set:
        ASSERT_NE(entry, kNone);
        // With a move pending, the archive's own bytes need not hold the plain offset, whereas the
        // model writes it at once. The comparison after the step shows whether the two still mean
        // the same number.
        set_entry_offset(arc, entry, static_cast<std::uint32_t>(s.value));
        plain.put_long(entry + static_cast<std::uint32_t>(s.name.size()) + 1, static_cast<std::uint32_t>(s.value));
        break;
    case Op::shift:
        shift_offsets(arc, static_cast<std::int32_t>(s.value), s.threshold);
        plain.shift(static_cast<std::int32_t>(s.value), s.threshold);
        break;
    }
}

// The directory under test against the model: bytes, growth, soundness and
// every offset as the accessor reads it.
void expect_same(const ArchiveState& arc, const Plain& plain, const std::string& where) {
    SCOPED_TRACE(where);
    ABytes image = directory_image(arc);
    // The lines below use positions of one block in the other, which makes sense only at equal
    // lengths.
    ASSERT_EQ(image.size(), plain.b.size());
    // The CRC field is only set when sealing; the model does not keep it.
    ABytes want = plain.b;
    want[6] = image[6];
    want[7] = image[7];
    EXPECT_EQ(image, want);
    EXPECT_EQ(arc.growth, plain.growth);
    EXPECT_TRUE(directory_is_sound(image.data(), static_cast<std::uint32_t>(image.size())));
    // The model is read at the position the archive gives, so entry_offset has to count a pending
    // move in exactly once.
    for (DirPos node = kRootNode; node < directory_size(arc); node = node_next(arc, node))
        for (DirPos e = first_entry(arc, node); !entry_is_end(arc, e); e = next_entry(arc, e))
            EXPECT_EQ(entry_offset(arc, e), plain.lng(entry_offset_pos(arc, e))) << entry_name(arc, e);
}

// Runs the steps on a loaded copy of the directory (new and empty when the
// nodes are none), then seals and checks that the buffer itself, CRC and
// all, is the model's.
void run(const std::vector<FixtureNode>& nodes, const std::vector<Step>& steps) {
    ArchiveState arc = memory_archive({});
    Plain plain;
    if (nodes.empty()) {
        new_directory(arc, 0, true);
        plain.b = dir_block({{"", {}}});
    } else {
        plain.b = dir_block(nodes);
        // The trailer follows the directory directly. The offsets point at no blocks, which does
        // no harm, since none of the steps reads one.
        arc = memory_archive(cat(plain.b, trailer(0)));
        load_directory(arc, true);
    }
    expect_same(arc, plain, "start");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        apply(arc, plain, steps[i]);
        // An ASSERT leaves only the function it stands in, so this check is what ends the run. It
        // also sees a fatal failure from an earlier expect_same.
        if (testing::Test::HasFatalFailure()) return;
        expect_same(arc, plain, "after step " + std::to_string(i));
    }
    seal_directory(arc);
    // fix_crc takes the length from the size word, which the model has kept up to date.
    fix_crc(plain.b);
    // Must hold before the memcmp, which would otherwise read past the shorter block. That
    // compares the raw buffer, so after sealing no offset may still be waiting for its move.
    ASSERT_EQ(directory_size(arc), plain.size());
    EXPECT_EQ(0, std::memcmp(arc.directory.get(), plain.b.data(), plain.size()));
}

struct ShiftCase {
    const char* what;
    std::vector<FixtureNode> nodes;
    std::vector<Step> steps;
};

TEST(ArchiveDirShift, ChangeSequencesMatchTheWholeDirectoryWalk) {
    const std::vector<FixtureNode> four = {
        {"", {{"A.C", 100}, {"B.C", 200}}}, {"X\\", {{"Y", 300}}}, {"Z\\", {{"W", 400}, {"V", 500}}}};
    const std::vector<ShiftCase> cases = {
        {"nodes and entries added to a new directory, offsets set between",
         {},
         {{Op::append, "A\\"}, {Op::insert, "A\\", "X"}, {Op::insert, "", "Y"}, {Op::set, "A\\", "X", 5000},
          {Op::append, "B\\"}, {Op::insert, "B\\", "Z"}, {Op::set, "", "Y", 6000}, {Op::insert, "A\\", "W"},
          {Op::insert, "", "LAST.TXT"}, {Op::set, "A\\", "W", 7000}}},
        {"removals in several nodes, a threshold shift with a move pending",
         four,
         {{Op::remove_entry, "", "A.C"}, {Op::insert, "Z\\", "Q"}, {Op::remove_entry, "X\\", "Y"},
          {Op::remove_node, "X\\"}, {Op::shift, "", "", -20, 380}, {Op::append, "N\\"}, {Op::insert, "N\\", "M"},
          {Op::remove_entry, "Z\\", "W"}, {Op::remove_node, "N\\"}, {Op::remove_node, ""}}},
        {"the last node and the first entry removed",
         four,
         {{Op::remove_entry, "Z\\", "W"}, {Op::remove_entry, "Z\\", "V"}, {Op::remove_node, "Z\\"},
          {Op::remove_entry, "", "A.C"}, {Op::insert, "X\\", "NEW"}, {Op::append, "Q\\R\\"}}},
        {"placeholders moved by removals before their offsets are set",
         four,
         {{Op::insert, "", "P"}, {Op::insert, "X\\", "Q"}, {Op::remove_entry, "", "B.C"},
          {Op::remove_node, "Z\\"}, {Op::set, "", "P", 900}, {Op::set, "X\\", "Q", 950}}},
        {"an offset driven below zero is left there by later growth",
         {},
         {{Op::insert, "", "P"}, {Op::insert, "", "Q"}, {Op::set, "", "Q", 3}, {Op::remove_entry, "", "P"},
          {Op::append, "D\\"}, {Op::insert, "D\\", "R"}, {Op::set, "", "Q", 50}, {Op::append, "E\\"}}},
        {"offsets crossing the sign boundary stop moving",
         {{"", {{"A", 0x7FFFFFF8u}, {"N", 0x80000010u}}}},
         {{Op::append, "LONGER\\"}, {Op::insert, "LONGER\\", "B"}, {Op::remove_node, "LONGER\\"},
          {Op::set, "", "A", 1000}, {Op::append, "S\\"}, {Op::set, "", "N", 2000}, {Op::append, "T\\"},
          {Op::insert, "T\\", "U"}, {Op::remove_entry, "", "A"}}},
        {"a negative offset set while a move is pending",
         four,
         {{Op::append, "K\\"}, {Op::set, "X\\", "Y", 0xFFFFFFF0u}, {Op::insert, "K\\", "J"},
          {Op::shift, "", "", 16, -16}, {Op::append, "L\\"}, {Op::set, "X\\", "Y", 0x90000000u},
          {Op::shift, "", "", -100, 0x7FFFFFFF}, {Op::remove_entry, "", "A.C"}}},
    };
    for (const ShiftCase& c : cases) {
        SCOPED_TRACE(c.what);
        run(c.nodes, c.steps);
    }
}

// Long random sequences over a few nodes: what the table may have missed.
TEST(ArchiveDirShift, RandomChangesMatchTheWholeDirectoryWalk) {
    // Fixed seeds give the same sequences on each run, so a failure can be repeated from the seed
    // in the trace.
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Gives 0 to n - 1; n must not be 0, hence the checks for empty lists before the calls
        // below.
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        const std::vector<std::string> paths = {"", "A\\", "B\\C\\", "D\\"};
        // Which node paths and names the model holds, to pick from.
        std::vector<std::vector<std::string>> names(paths.size());
        // The root node, index 0, is there from the start and is not removed by the steps.
        std::vector<bool> present = {true, false, false, false};
        std::vector<Step> steps;
        // Numbers the names so that none occurs twice and a lookup by name has one possible
        // answer. With at most 400 entries of up to 9 bytes the directory stays far below what its
        // 16-bit size word can hold.
        int serial = 0;
        for (int i = 0; i < 400; ++i) {
            std::size_t n = pick(paths.size());
            // Insertion has two of the six cases, so that nodes fill up faster than removals empty
            // them.
            switch (pick(6)) {
            case 0:
                if (!present[n]) {
                    steps.push_back({Op::append, paths[n]});
                    present[n] = true;
                }
                break;
            case 1:
            case 2:
                if (present[n]) {
                    std::string name = "F" + std::to_string(serial++);
                    steps.push_back({Op::insert, paths[n], name});
                    names[n].push_back(name);
                }
                break;
            case 3:
                if (!names[n].empty()) {
                    std::size_t k = pick(names[n].size());
                    steps.push_back({Op::remove_entry, paths[n], names[n][k]});
                    names[n].erase(names[n].begin() + static_cast<std::ptrdiff_t>(k));
                } else if (n != 0 && present[n]) {
                    // Reached only with no names left in the node, so its list needs no clearing
                    // and the node can be appended again later.
                    steps.push_back({Op::remove_node, paths[n]});
                    present[n] = false;
                }
                break;
            case 4:
                // One offset in eight lies between 0x7FFFFF00 and 0x800000FF, on both sides of the
                // sign boundary, where a small growth can turn an offset negative.
                if (!names[n].empty())
                    steps.push_back({Op::set, paths[n], names[n][pick(names[n].size())],
                                     pick(8) == 0 ? 0x7FFFFF00 + static_cast<std::int64_t>(pick(512))
                                                  : static_cast<std::int64_t>(pick(2000))});
                break;
            default:
                // The delta is 0 to -299 and the threshold 0 to 1999. A threshold of 0 can come up
                // too, and then the delta counts as growth.
                if (pick(4) == 0)
                    steps.push_back({Op::shift, "", "", -static_cast<std::int64_t>(pick(300)),
                                     static_cast<std::int32_t>(pick(2000))});
                break;
            }
        }
        run({}, steps);
        // HasFailure also sees the EXPECT failures, so a bad seed is not followed by the reports
        // of the next ones.
        if (HasFailure()) return;
    }
}

}  // namespace
