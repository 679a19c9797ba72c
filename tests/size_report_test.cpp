// The size report of option z, on the real binary: the page's per-byte costs
// add up to the packed streams' length in bits exactly, for both methods and
// every file type; the page is self-contained; without the option nothing
// changes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "codec/packed_format.hpp"
#include "support/hunk_file.hpp"
#include "support/pack_corpus.hpp"
#include "support/pc_support.hpp"
#include "support/run_vel.hpp"

namespace vel {
namespace {

using test::Bytes;
using test::read_file;
using test::run_vel;
using test::TempDir;
using test::write_file;

// The figures the page carries for programs: the stream lengths and the
// per-byte costs, read with a small reader of the page's JSON block.
struct PageData {
    std::vector<std::int64_t> stream_lengths;
    std::vector<std::int64_t> costs;
    std::vector<std::vector<std::int64_t>> variant_costs;
    std::vector<std::int64_t> variant_streams;
    std::int64_t packed_size = -1;
};

std::vector<std::int64_t> numbers_in(const std::string& list) {
    std::vector<std::int64_t> out;
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t used = 0;
        if (list[i] == '-' || (list[i] >= '0' && list[i] <= '9')) {
            out.push_back(std::stoll(list.substr(i, 24), &used));
            i += used;
        } else {
            ++i;
        }
    }
    return out;
}

// The array that follows "key": at or after from.
std::string array_after(const std::string& json, const std::string& key, std::size_t& from) {
    const std::size_t k = json.find("\"" + key + "\":[", from);
    if (k == std::string::npos) return {};
    const std::size_t open = json.find('[', k);
    const std::size_t close = json.find(']', open);
    from = close;
    return json.substr(open + 1, close - open - 1);
}

PageData read_page(const std::string& page) {
    PageData d;
    const std::string tag = "<script type=\"application/json\" id=\"vel-report-data\">";
    const std::size_t start = page.find(tag);
    EXPECT_NE(start, std::string::npos) << "the page carries no data block";
    if (start == std::string::npos) return d;
    const std::size_t end = page.find("</script>", start);
    const std::string json = page.substr(start + tag.size(), end - start - tag.size());
    std::size_t at = 0;
    d.stream_lengths = numbers_in(array_after(json, "stream_lengths", at));
    const std::size_t ps = json.find("\"packed_size\":");
    if (ps != std::string::npos) d.packed_size = std::stoll(json.substr(ps + 14, 24));
    // Each variant's stream size and costs, then the file's own costs.
    std::size_t v = json.find("\"variants\":[");
    const std::size_t own = json.rfind("\"costs\":[");
    while (true) {
        const std::size_t sb = json.find("\"stream_bytes\":", v);
        if (sb == std::string::npos || sb > own) break;
        d.variant_streams.push_back(std::stoll(json.substr(sb + 15, 24)));
        std::size_t c = sb;
        d.variant_costs.push_back(numbers_in(array_after(json, "costs", c)));
        v = c;
    }
    std::size_t c = own;
    d.costs = numbers_in(array_after(json, "costs", c));
    return d;
}

std::int64_t sum_of_costs(const std::vector<std::int64_t>& costs) {
    std::int64_t bits = 0;
    for (std::int64_t c : costs)
        if (c > 0) bits += c;
    return bits;
}

// The stream length of every packed block in a packed file, found by the
// blocks' headers (magic and method byte).
std::vector<std::int64_t> block_streams(const Bytes& packed, int method) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i + kPackedHeaderSize <= packed.size(); ++i) {
        if (packed[i] != kMagic[0] || packed[i + 1] != kMagic[1] || packed[i + 2] != kMagic[2] ||
            packed[i + 3] != method)
            continue;
        const std::int64_t stream = std::int64_t{packed[i + 8]} << 24 | packed[i + 9] << 16 | packed[i + 10] << 8 |
                                    packed[i + 11];
        if (i + kPackedHeaderSize + static_cast<std::size_t>(stream) > packed.size()) continue;
        out.push_back(stream);
        i += kPackedHeaderSize + static_cast<std::size_t>(stream) - 1;
    }
    return out;
}

Bytes st_program(const Bytes& text) {
    Bytes p = {0x60, 0x1A};
    test::append_long_be(p, static_cast<std::uint32_t>(text.size()));  // text
    test::append_long_be(p, 0);                                         // data
    test::append_long_be(p, 64);                                        // BSS
    test::append_long_be(p, 0);                                         // symbols
    test::append_long_be(p, 0);
    test::append_long_be(p, 0);
    p.push_back(0);
    p.push_back(0);
    p.insert(p.end(), text.begin(), text.end());
    test::append_long_be(p, 0);  // no fixups
    return p;
}

Bytes lynx_file(const Bytes& data) {
    Bytes r = {0, 1, 0x11, 0x22, 0x33, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
    r.insert(r.end(), data.begin(), data.end());
    r.insert(r.end(), {3, 0xAA, 0xBB});
    return r;
}

struct ReportCase {
    const char* name;
    const char* type;  // the -f letter, "" for data
    Bytes (*make)();
};

Bytes data_file() { return test::text_bytes(20000, 7); }
Bytes exe_file() { return test::exe_from_image(test::text_bytes(9000, 3), 4); }
Bytes com_file() {
    Bytes b = test::text_bytes(6000, 5);
    b[0] = 0xEB;  // not "MZ"
    return b;
}
Bytes raw_file() { return test::text_bytes(8000, 9); }
Bytes st_file() { return st_program(test::text_bytes(7000, 11)); }
Bytes amiga_file() {
    test::HunkSpec code;
    code.data = test::text_bytes(6000, 13);
    test::HunkSpec data;
    data.type = test::kHunkData;
    data.data = test::text_bytes(3000, 17);
    return test::write_hunk_file({code, data});
}
Bytes lynx_records() { return lynx_file(test::text_bytes(5000, 19)); }

const ReportCase kCases[] = {
    {"DATA.TXT", "", data_file},     {"GAME.EXE", "p", exe_file},  {"TOOL.COM", "p", com_file},
    {"CODE.BIN", "m", raw_file},     {"DEMO.PRG", "s", st_file},   {"INTRO", "a", amiga_file},
    {"CART.LNX", "l", lynx_records},
};

TEST(SizeReport, PerByteCostsAddUpToThePackedStreamsForEveryTypeAndMethod) {
    for (const ReportCase& c : kCases) {
        for (int method : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(method));
            TempDir d;
            const Bytes original = c.make();
            write_file(d.file(c.name), original);
            std::vector<std::string> args = {"p", "-z", "-m" + std::to_string(method)};
            if (*c.type) args.push_back(std::string("-f") + c.type);
            args.push_back(c.name);
            const auto r = run_vel(args, d.path());
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            ASSERT_TRUE(test::file_exists(d.file(std::string(c.name) + ".html"))) << r.out;
            const Bytes packed = read_file(d.file(c.name));
            ASSERT_LT(packed.size(), original.size()) << "the case must pack";
            const Bytes page_bytes = read_file(d.file(std::string(c.name) + ".html"));
            const PageData page = read_page(std::string(page_bytes.begin(), page_bytes.end()));

            EXPECT_EQ(page.packed_size, static_cast<std::int64_t>(packed.size()));
            ASSERT_EQ(page.costs.size(), original.size());
            const std::vector<std::int64_t> streams = block_streams(packed, method);
            ASSERT_FALSE(streams.empty());
            EXPECT_EQ(page.stream_lengths, streams);
            std::int64_t total = 0;
            for (std::int64_t s : streams) total += s;
            EXPECT_EQ(sum_of_costs(page.costs), total * 8);
        }
    }
}

TEST(SizeReport, BestPackingIsCountedAsItIsWritten) {
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        TempDir d;
        write_file(d.file("MIX.BIN"), test::mixed_bytes(40000, 41));
        const auto r = run_vel({"p", "-z", "-b", "-m" + std::to_string(method), "MIX.BIN"}, d.path());
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const Bytes page_bytes = read_file(d.file("MIX.BIN.html"));
        const PageData page = read_page(std::string(page_bytes.begin(), page_bytes.end()));
        const std::vector<std::int64_t> streams = block_streams(read_file(d.file("MIX.BIN")), method);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(page.stream_lengths, streams);
        EXPECT_EQ(sum_of_costs(page.costs), streams[0] * 8);
    }
}

TEST(SizeReport, ComparisonPacksTheSameRegionsWithBothMethodsAndBestPacking) {
    TempDir d;
    const Bytes original = test::mixed_bytes(30000, 23);
    write_file(d.file("MIX.BIN"), original);
    const auto r = run_vel({"p", "-zc", "-m2", "MIX.BIN"}, d.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Bytes page_bytes = read_file(d.file("MIX.BIN.html"));
    const PageData page = read_page(std::string(page_bytes.begin(), page_bytes.end()));
    // Method 1, method 2, then both in best packing.
    ASSERT_EQ(page.variant_streams.size(), 4u);
    // The method-2 variant is this very packing again.
    EXPECT_EQ(page.variant_streams[1], page.stream_lengths.at(0));
    EXPECT_EQ(page.variant_costs[1], page.costs);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(sum_of_costs(page.variant_costs[k]), page.variant_streams[k] * 8);
    // Each variant is a packing of its own.
    EXPECT_NE(page.variant_streams[0], page.variant_streams[1]);
    EXPECT_NE(page.variant_costs[2], page.variant_costs[0]);
    EXPECT_NE(page.variant_costs[3], page.variant_costs[1]);
}

TEST(SizeReport, PageLoadsNothingFromOutsideAndEscapesNames) {
    TempDir d;
    const std::string name = "a<b>&\x1b[2J.txt";
    write_file(d.file(name), test::text_bytes(5000, 29));
    const auto r = run_vel({"p", "-z", name}, d.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Bytes page_bytes = read_file(d.file(name + ".html"));
    std::string page(page_bytes.begin(), page_bytes.end());
    // The name may be shown upper-cased, as the file lines show it.
    for (char& ch : page) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const char* outside : {" SRC=", " HREF=", "URL(", "@IMPORT", "<LINK", "<IFRAME", "<IMG"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
    EXPECT_EQ(page.find("A<B>"), std::string::npos);
    EXPECT_NE(page.find("A&LT;B&GT;&AMP;"), std::string::npos);
}

TEST(SizeReport, WithoutTheOptionTheOutputIsTheSameAndNoPageIsWritten) {
    TempDir d;
    const Bytes original = test::text_bytes(12000, 31);
    write_file(d.file("A.TXT"), original);
    write_file(d.file("B.TXT"), original);
    ASSERT_EQ(run_vel({"p", "A.TXT"}, d.path()).exit_code, 0);
    ASSERT_EQ(run_vel({"p", "-z", "B.TXT"}, d.path()).exit_code, 0);
    EXPECT_EQ(read_file(d.file("A.TXT")), read_file(d.file("B.TXT")));
    EXPECT_FALSE(test::file_exists(d.file("A.TXT.html")));
    EXPECT_TRUE(test::file_exists(d.file("B.TXT.html")));
}

TEST(SizeReport, FilesThatAreNotPackedGetNoPage) {
    TempDir d;
    write_file(d.file("NOISE.BIN"), test::random_bytes(4000, 37));
    const auto r = run_vel({"p", "-z", "NOISE.BIN"}, d.path());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(test::file_exists(d.file("NOISE.BIN.html")));
}

}  // namespace
}  // namespace vel
