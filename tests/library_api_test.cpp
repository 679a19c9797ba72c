// libvel's public face: every file type packs to the bytes the program
// writes for the same file and options, unpacks and verifies; the pack
// command's refusals and the unpackers' statuses come back as results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/usage.hpp"
#include "io/fatal.hpp"
#include "tests/support/library_files.hpp"
#include "tests/support/pack_corpus.hpp"
#include "tests/support/run_vel.hpp"
#include "vel/vel.hpp"

namespace vel::test {
namespace {

using lib::FileType;
using lib::Options;
using lib::Status;

// One packing request spelled twice, for the command line and for the library. The two must be
// kept in step, or the byte comparison sets different packings against each other.
struct Variant {
    const char* label;
    std::vector<std::string> args;  // the program's options for the same packing
    Options options;                // the type is filled in by the test
};

// Lets a table row name just what differs from a plain packing: options(1, 77, true) stands beside
// -m1 -k77 -v, where the key is decimal.
Options options(int method, std::uint16_t key = 0, bool self_verify = false, bool best = false,
                std::uint32_t exec_offset = 0) {
    Options o;
    o.method = method;
    o.key = key;
    o.self_verify = self_verify;
    o.best = best;
    o.exec_offset = exec_offset;
    return o;
}

// Built on the first call and kept for the whole run, so the reference stays valid for the
// callers' loops.
const std::vector<Variant>& variants() {
    static const std::vector<Variant> v = {
        {"m1", {"-m1"}, options(1)},
        {"m2 key", {"-m2", "-k0x1234"}, options(2, 0x1234)},
        {"m1 key verify", {"-m1", "-k77", "-v"}, options(1, 77, true)},
        {"m2 best verify", {"-m2", "-b", "-v"}, options(2, 0, true, true)},
        {"m1 exec offset", {"-m1", "-e0x100"}, options(1, 0, false, false, 0x100)},
    };
    return v;
}

// Runs the program's command with the file type and options over the bytes,
// in a directory of its own; the file as the command leaves it.
Bytes by_program(const char* command, const LibraryFile& f, const Bytes& bytes,
                 const std::vector<std::string>& option_args, int* exit_code) {
    // Removed with its contents on return, so the result is read into memory first. The program
    // rewrites the file in place, and whatever the file holds is returned even after a failing
    // run; callers must look at exit_code.
    TempDir dir;
    write_file(dir.file(f.name), bytes);
    std::vector<std::string> args = {command, std::string("-f") + f.type_letter};
    args.insert(args.end(), option_args.begin(), option_args.end());
    args.push_back(f.name);
    *exit_code = run_vel(args, dir.path()).exit_code;
    return read_file(dir.file(f.name));
}

// Two data files, one of them longer than 64 KB, followed by the programs, each with its own type
// letter and FileType.
std::vector<LibraryFile> every_type() {
    std::vector<LibraryFile> files = {{"TEXT.TXT", 'd', FileType::data, text_bytes(20000, 7)},
                                      {"MIXED.DAT", 'd', FileType::data, mixed_bytes(70000, 8)}};
    for (LibraryFile& p : library_programs(9000, 11)) files.push_back(std::move(p));
    return files;
}

TEST(LibraryPack, EveryTypeGivesTheProgramsBytesAndComesBack) {
    for (const LibraryFile& f : every_type()) {
        for (const Variant& v : variants()) {
            SCOPED_TRACE(f.name + " " + v.label);
            int exit_code = -1;
            // The program's result is the reference here, so the test holds the library to the
            // same bytes without fixing what those bytes are.
            const Bytes expected = by_program("p", f, f.bytes, v.args, &exit_code);
            ASSERT_EQ(exit_code, 0);
            ASSERT_NE(expected, f.bytes) << "the program left the file unpacked";
            // An EXE comes back as the program that loads the same; every
            // other file as its own bytes.
            const Bytes expected_back = by_program("u", f, expected, v.args, &exit_code);
            ASSERT_EQ(exit_code, 0);
            // Type 'p' covers more than EXE files, so the first byte decides: a 'p' file that
            // begins with 'M' is the case left out of this comparison.
            if (f.type_letter != 'p' || f.bytes[0] != 'M') {
                EXPECT_EQ(expected_back, f.bytes);
            }

            // A copy, because the shared variant has no type of its own; the same options, key
            // included, then serve packing, unpacking and verifying.
            Options o = v.options;
            o.type = f.type;
            const lib::Result packed = lib::pack(f.bytes, o);
            ASSERT_EQ(packed.status, Status::ok) << lib::status_name(packed.status) << " " << packed.message;
            EXPECT_EQ(packed.bytes, expected);
            EXPECT_EQ(packed.unpacked_length, f.bytes.size());
            EXPECT_EQ(packed.packed_length, packed.bytes.size());

            const lib::Result unpacked = lib::unpack(packed.bytes, o);
            ASSERT_EQ(unpacked.status, Status::ok) << lib::status_name(unpacked.status);
            // Compared with what the program gave back and not with f.bytes, since an EXE need not
            // return byte for byte. The length below follows the same rule.
            EXPECT_EQ(unpacked.bytes, expected_back);
            EXPECT_EQ(unpacked.unpacked_length, expected_back.size());
            EXPECT_EQ(unpacked.packed_length, packed.bytes.size());

            const lib::Result verified = lib::verify(packed.bytes, o);
            EXPECT_EQ(verified.status, Status::ok) << lib::status_name(verified.status);
            // Verifying reports the length the file would unpack to but hands over no bytes.
            EXPECT_TRUE(verified.bytes.empty());
            EXPECT_EQ(verified.unpacked_length, expected_back.size());
        }
    }
}

// The expected stored form: four bytes of magic, the length as four bytes with the highest first,
// then the input unchanged. Ten bytes become 18, with 0, 0, 0, 10 as the length; 3000 is written
// as 00 00 0B B8.
Bytes stored_form(const Bytes& b) {
    Bytes s = {'Q', 'Z', 'V', 0};
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<std::uint8_t>(b.size() >> shift));
    for (std::uint8_t c : b) s.push_back(c);
    return s;
}

TEST(LibraryPack, TheCommandsRefusalsAndTheStoredForm) {
    const Bytes ten(10, 'a');
    const Bytes eighteen(18, 'b');
    const Bytes noise = random_bytes(3000, 5);
    Bytes magic = text_bytes(400, 3);
    // Ordinary text with just its first three bytes changed: that alone is enough for the
    // already_packed answer, with no look at whether the rest unpacks.
    magic[0] = 'Q', magic[1] = 'Z', magic[2] = 'V';
    const Bytes packed_com = lib::pack(library_programs(5000, 2)[0].bytes, [] {
                                 Options o;
                                 o.type = FileType::pc;
                                 return o;
                             }()).bytes;
    // An empty result would turn the last row of the table into a different case, so the test
    // stops here instead.
    ASSERT_FALSE(packed_com.empty());
    struct Case {
        const char* label;
        Bytes input;
        bool force;
        Status status;
        Bytes bytes;  // what the result holds
    };
    const Case cases[] = {
        {"ten bytes", ten, false, Status::cant_pack, {}},
        {"ten bytes forced", ten, true, Status::storing, stored_form(ten)},
        {"empty forced", {}, true, Status::storing, stored_form({})},
        {"eighteen bytes", eighteen, false, Status::cant_pack, {}},
        {"noise", noise, false, Status::cant_pack, {}},
        {"noise forced", noise, true, Status::storing, stored_form(noise)},
        {"packed-data magic", magic, false, Status::already_packed, {}},
        {"a packed program", packed_com, false, Status::already_packed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Options o;
        o.force = c.force;
        const lib::Result r = lib::pack(c.input, o);
        EXPECT_EQ(r.status, c.status) << lib::status_name(r.status);
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(r.unpacked_length, c.input.size());
        // A refusal holds no bytes and reports the input's length for both: ten bytes give 10 and
        // 10. Forced, they give 10 and 18, and the empty input gives 0 and 8.
        EXPECT_EQ(r.packed_length, c.bytes.empty() ? c.input.size() : c.bytes.size());
        // Storing is a status of its own, not ok, yet the stored bytes must unpack like any packed
        // file, the empty input included.
        if (r.status == Status::storing) {
            const lib::Result back = lib::unpack(r.bytes, o);
            EXPECT_EQ(back.status, Status::ok);
            EXPECT_EQ(back.bytes, c.input);
        }
    }
}

TEST(LibraryUnpack, StatusesOfFilesThatDoNotUnpack) {
    const Bytes text = text_bytes(5000, 9);
    Options keyed;
    keyed.key = 0x5A5A;
    const Bytes packed = lib::pack(text, keyed).bytes;
    // Makes sure that the 17-byte prefix below exists and that the middle byte, at index 20 or
    // later, lies beyond it.
    ASSERT_GT(packed.size(), 40u);
    Bytes damaged = packed;
    // One flipped bit is enough. The right key is given with it, so the status tells of the damage
    // and not of the key.
    damaged[damaged.size() / 2] ^= 0x10;
    const Bytes truncated(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
    Options other_key;
    other_key.key = 0x1111;
    struct Case {
        const char* label;
        Bytes input;
        Options options;
        Status status;
    };
    const Case cases[] = {
        {"plain text", text, keyed, Status::not_packed},
        {"seventeen bytes", Bytes(packed.begin(), packed.begin() + 17), keyed, Status::not_packed},
        {"no key", packed, Options{}, Status::key_required},
        {"damaged", damaged, keyed, Status::packed_crc_error},
        {"truncated", truncated, keyed, Status::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Unpacking and verifying must give the same status for the same file; on failure neither
        // returns bytes, and both lengths are the input's.
        for (const bool check_only : {false, true}) {
            const lib::Result r = check_only ? lib::verify(c.input, c.options) : lib::unpack(c.input, c.options);
            EXPECT_EQ(r.status, c.status) << lib::status_name(r.status) << " " << r.message;
            EXPECT_TRUE(r.bytes.empty());
            EXPECT_EQ(r.unpacked_length, c.input.size());
            EXPECT_EQ(r.packed_length, c.input.size());
        }
    }
    // Which status a wrong key ends in is left open; the test asks just that it is not ok and that
    // no output gets out.
    const lib::Result wrong = lib::unpack(packed, other_key);
    EXPECT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.bytes.empty());
    // Status::failed is a general answer, so the cause is checked through the error code and its
    // message.
    const lib::Result cut = lib::unpack(truncated, keyed);
    EXPECT_EQ(cut.error, ERR_CANT_READ);
    EXPECT_EQ(cut.message, "Can't Read");
}

TEST(LibraryOptions, AMethodOutsideTheFormatIsRefusedForPackingOnly) {
    const Bytes text = text_bytes(3000, 4);
    for (const int method : {0, 3, -1}) {
        Options o;
        o.method = method;
        const lib::Result r = lib::pack(text, o);
        EXPECT_EQ(r.status, Status::bad_options);
        // The message has to quote the refused number, such as 3 or -1, so that a caller can tell
        // what was wrong.
        EXPECT_NE(r.message.find(std::to_string(method)), std::string::npos) << r.message;
        EXPECT_TRUE(r.bytes.empty());
        const Bytes packed = lib::pack(text, Options{}).bytes;
        // The same options that packing refused are accepted here, so unpacking does not depend on
        // the method the caller sets.
        const lib::Result back = lib::unpack(packed, o);
        EXPECT_EQ(back.status, Status::ok);
        EXPECT_EQ(back.bytes, text);
    }
}

TEST(LibraryOptions, LynxFilesTakeNeitherKeyNorSelfVerifying) {
    // Picked by its place in the list: index 5 has to stay the Lynx program if library_programs
    // changes.
    const LibraryFile lynx = library_programs(4000, 6)[5];
    Options plain;
    plain.type = FileType::lynx;
    Options asked = plain;
    asked.key = 0x4242;
    asked.self_verify = true;
    const lib::Result a = lib::pack(lynx.bytes, plain);
    const lib::Result b = lib::pack(lynx.bytes, asked);
    ASSERT_EQ(a.status, Status::ok);
    // Both extra options are dropped without an error, so the bytes match the plain packing and
    // unpack without a key.
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(lib::unpack(b.bytes, plain).bytes, lynx.bytes);
}

TEST(LibraryVersion, IsTheProgramsVersion) {
    // Compares the text and not the pointers, as the two strings may lie at different addresses.
    EXPECT_STREQ(lib::version(), kProductVersion);
    EXPECT_STREQ(lib::status_name(Status::cant_pack), "cant_pack");
}

}  // namespace
}  // namespace vel::test
