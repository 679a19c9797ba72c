// The worked examples of doc/format.md, read from the document itself: the
// codec must unpack their bytes to the 40 bytes the text says, and packing
// those 40 bytes must give the document's bytes, so the text stays true.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/memory_codec.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string format_document() {
    std::ifstream in(std::string(VEL_SOURCE_DIR) + "/doc/format.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bytes of the fenced block that opens with "```hex <name>", or nothing
// when the document has no such block or it holds anything but hex pairs.
std::optional<Bytes> hex_block(const std::string& doc, const std::string& name) {
    const std::string fence = "```hex " + name + "\n";
    auto start = doc.find(fence);
    if (start == std::string::npos) return std::nullopt;
    start += fence.size();
    auto end = doc.find("```", start);
    if (end == std::string::npos) return std::nullopt;
    std::istringstream words(doc.substr(start, end - start));
    Bytes out;
    for (std::string w; words >> w;) {
        if (w.size() != 2 || w.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
    }
    return out;
}

Bytes ab_times_20() {
    Bytes b;
    for (int i = 0; i < 20; ++i) b.insert(b.end(), {'A', 'B'});
    return b;
}

TEST(FormatDocument, HexBlocksAreFoundAndParsedStrictly) {
    const std::string doc = "text\n```hex good\n01 fF\n20\n```\n```hex bad\n01 xyz\n```\n```hex open\n01\n";
    EXPECT_EQ(hex_block(doc, "good"), (Bytes{0x01, 0xFF, 0x20}));
    EXPECT_EQ(hex_block(doc, "bad"), std::nullopt);
    EXPECT_EQ(hex_block(doc, "open"), std::nullopt);
    EXPECT_EQ(hex_block(doc, "missing"), std::nullopt);
}

class WorkedExample : public ::testing::TestWithParam<int> {};

TEST_P(WorkedExample, DocumentBytesUnpackToTheTextAndPackBackTheSame) {
    const int method = GetParam();
    auto block = hex_block(format_document(), "method-" + std::to_string(method) + "-example");
    ASSERT_TRUE(block.has_value()) << "doc/format.md lacks its method-" << method << " example";

    auto unpacked = vel::unpack_memory(*block, vel::UnpackParams{});
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.output, ab_times_20());
    EXPECT_EQ(unpacked.packed_size, block->size());

    auto packed = vel::pack_memory(ab_times_20(), vel::PackParams::for_method(method));
    EXPECT_EQ(packed.block, *block);
}

INSTANTIATE_TEST_SUITE_P(Methods, WorkedExample, ::testing::Values(1, 2),
                         [](const auto& info) { return "method" + std::to_string(info.param); });

}  // namespace
