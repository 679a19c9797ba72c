// The selection of members by the file set's patterns, and the wildcard match
// of entry names.
#include <gtest/gtest.h>

#include "archive/archive_select.hpp"
#include "archive_fixtures.hpp"
#include "fileset/file_set.hpp"
#include "io/host_names.hpp"

using namespace vel;
using namespace vel::test;

namespace {

TEST(ArchiveNameMatch, EntryNamesMatchAsNamesOnDiskDo) {
    // The rule of the file set: each side split at its last '.', '*' for the
    // rest of its field, case ignored.
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"README", "*", true},       {"MAIN.C", "*", false},       {"README", "*.*", true},
        {"MAIN.C", "*.*", true},     {"MAIN.C", "*.C", true},      {"MAIN.CC", "*.C", false},
        {"MAIN.C", "MAIN?.C", true}, {"MAIN.C", "A*B.C", false},   {"AXB.C", "A*B.C", true},
        {"MAIN.C", "MAIN.C", true},  {"MAIN.C", "MAIN.H", false},  {"MAIN", "MAIN.", true},
        {"MAIN", "MAIN.*", true},    {"MAIN.C", "MAIN", false},    {"MAIN.C", "M???.?", true},
        {"MAI.C", "M???.?", true},   {"MAIN.C", "M??.C", false},   {"X", "?", true},
        {"A.B.C", "*.*", true},      {"BACKUP.TAR.GZ", "*.*", true}, {"BACKUP.TAR.GZ", "*.GZ", true},
        {"BACKUP.TAR.GZ", "*.TAR", false}, {"BACKUP.TAR.GZ", "BACKUP.*", false}, {"A.B.C", "*.*.*", true},
        {"main.c", "MAIN.C", true},  {"Main.Asm", "*.ASM", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.name << " ~ " << c.pattern;
}

class Selection : public ::testing::Test {
protected:
    void SetUp() override {
        ABytes dir = dir_block({
            {"", {{"README", 1}, {"MAIN.C", 2}, {"MAIN.CC", 3}, {"SRC", 4}}},
            {"SRC\\", {{"A.C", 5}, {"B.H", 6}}},
            {"SRC\\SUB\\", {{"C.C", 7}}},
            {"DOC\\", {{"X.TXT", 8}}},
            {"\\ABS\\", {{"Y.C", 9}}},
        });
        arc_ = memory_archive(cat(dir, trailer(0)));
        load_directory(arc_, false);
    }

    // The full names that the patterns select, in order.
    std::vector<std::string> selected(const std::vector<std::string>& patterns, bool recurse) {
        // A fresh file set and selection on each call, so no pattern or position carries over.
        FileSet files(names_, {recurse, ""});
        files.reset(patterns, false, false);
        MemberSelection selection(arc_, files);
        std::vector<std::string> out;
        DirPos node, entry;
        std::string full;
        while (selection.next(node, entry, full)) {
            EXPECT_EQ(full, std::string(node_path(arc_, node)) + std::string(entry_name(arc_, entry)));
            out.push_back(full);
        }
        return out;
    }

    HostNames names_;
    ArchiveState arc_;
};

using Names = std::vector<std::string>;

// Without recursion a pattern looks only in the node its path names; with it the nodes below count
// too, so *.C from the root even reaches \ABS\Y.C.
TEST_F(Selection, PatternsSelectByNodeAndName) {
    EXPECT_EQ(selected({"*.*"}, false), (Names{"README", "MAIN.C", "MAIN.CC", "SRC"}));
    EXPECT_EQ(selected({"*"}, false), (Names{"README", "SRC"}));
    EXPECT_EQ(selected({"*.C"}, false), (Names{"MAIN.C"}));
    EXPECT_EQ(selected({"SRC\\*.*"}, false), (Names{"SRC\\A.C", "SRC\\B.H"}));
    EXPECT_EQ(selected({"SRC\\*.*"}, true), (Names{"SRC\\A.C", "SRC\\B.H", "SRC\\SUB\\C.C"}));
    EXPECT_EQ(selected({"*.C"}, true), (Names{"MAIN.C", "SRC\\A.C", "SRC\\SUB\\C.C", "\\ABS\\Y.C"}));
    EXPECT_EQ(selected({"\\ABS\\Y.C"}, false), (Names{"\\ABS\\Y.C"}));
    // No directory on disk is called SRC here, so the name is a member's.
    EXPECT_EQ(selected({"SRC"}, false), (Names{"SRC"}));
}

TEST_F(Selection, EitherSeparatorAndAnyCaseSelect) {
    EXPECT_EQ(selected({"src/*.*"}, false), (Names{"SRC\\A.C", "SRC\\B.H"}));
    EXPECT_EQ(selected({"Src/Sub/c.c"}, false), (Names{"SRC\\SUB\\C.C"}));
    EXPECT_EQ(selected({"src/*.c"}, true), (Names{"SRC\\A.C", "SRC\\SUB\\C.C"}));
    EXPECT_EQ(selected({"/abs/y.c"}, false), (Names{"\\ABS\\Y.C"}));
    EXPECT_TRUE(selected({"src/sub*.*"}, false).empty());
}

// No stored path here carries a drive, so C: selects nothing, even where the rest of the pattern
// is a member's full name.
TEST_F(Selection, NothingForADriveOrAMissingName) {
    EXPECT_TRUE(selected({"C:*.*"}, false).empty());
    EXPECT_TRUE(selected({"C:*.*"}, true).empty());
    EXPECT_TRUE(selected({"C:\\ABS\\Y.C"}, false).empty());
    EXPECT_TRUE(selected({"NOPE\\*.*"}, true).empty());
    EXPECT_TRUE(selected({"MAIN.H"}, false).empty());
}

// Order follows the patterns, not the directory, and repeats are kept: MAIN.C comes once by name
// and once through *.C.
TEST_F(Selection, PatternsComeInTurnAndMaySelectAMemberTwice) {
    EXPECT_EQ(selected({"DOC\\*.*", "MAIN.C", "*.C"}, false), (Names{"DOC\\X.TXT", "MAIN.C", "MAIN.C"}));
}

TEST_F(Selection, RemovalsKeepTheSelectionInStep) {
    // Delete as the command does: every selected member, and a node that
    // empties; two neighbours in one node and a node followed by another.
    FileSet files(names_, {true, ""});
    files.reset({"SRC\\*.*", "*.TXT", "*.*"}, false, false);
    MemberSelection selection(arc_, files);
    Names seen;
    DirPos node, entry;
    std::string full;
    while (selection.next(node, entry, full)) {
        seen.push_back(full);
        // The order matters: node_is_empty must see the entry gone, and the selection must hear of
        // each removal before next runs again.
        remove_entry(arc_, entry);
        selection.entry_removed(entry);
        // The root is kept even when it empties, as the last checks expect.
        if (node != kRootNode && node_is_empty(arc_, node)) {
            remove_node(arc_, node);
            selection.node_removed(node);
        }
    }
    EXPECT_EQ(seen, (Names{"SRC\\A.C", "SRC\\B.H", "SRC\\SUB\\C.C", "DOC\\X.TXT", "README", "MAIN.C", "MAIN.CC",
                           "SRC", "\\ABS\\Y.C"}));
    // Only the root is left, empty.
    EXPECT_EQ(directory_size(arc_), 12u);
    EXPECT_TRUE(node_is_empty(arc_, kRootNode));
}

}  // namespace
