// Archive files made by hand for the archive tests: directory blocks with
// their next fields and CRC, stored blocks, whole archives, and a way to run
// the archive code in memory and see which fatal error it ends with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_format.hpp"
#include "codec/crc16.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"

namespace vel::test {

using ABytes = std::vector<std::uint8_t>;

inline void put16(ABytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(ABytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
inline ABytes text(const std::string& s) { return ABytes(s.begin(), s.end()); }
inline ABytes cat(ABytes a, const ABytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FixtureEntry {
    std::string name;
    std::uint32_t offset;
};
struct FixtureNode {
    std::string path;
    std::vector<FixtureEntry> entries;
};

// Puts the CRC of bytes 8 on into a directory block.
inline void fix_crc(ABytes& dir, std::size_t at = 0) {
    std::uint32_t size = static_cast<std::uint32_t>(dir[at + 4] << 8 | dir[at + 5]);
    std::uint16_t crc = crc16_update(dir.data() + at + 8, size - 8, 0);
    dir[at + 6] = static_cast<std::uint8_t>(crc >> 8);
    dir[at + 7] = static_cast<std::uint8_t>(crc);
}

// A well-formed directory block holding the nodes.
inline ABytes dir_block(const std::vector<FixtureNode>& nodes) {
    ABytes body;
    for (const auto& n : nodes) {
        ABytes node;
        node.insert(node.end(), n.path.begin(), n.path.end());
        node.push_back(0);
        for (const auto& e : n.entries) {
            node.insert(node.end(), e.name.begin(), e.name.end());
            node.push_back(0);
            put32(node, e.offset);
        }
        node.push_back(0);
        put16(body, static_cast<std::uint32_t>(8 + body.size() + 2 + node.size()));
        body.insert(body.end(), node.begin(), node.end());
    }
    ABytes dir = text("QZVA");
    put16(dir, static_cast<std::uint32_t>(8 + body.size()));
    put16(dir, 0);
    dir.insert(dir.end(), body.begin(), body.end());
    fix_crc(dir);
    return dir;
}

inline ABytes stored_block(const ABytes& content) {
    ABytes b = text("QZV");
    b.push_back(0);
    put32(b, static_cast<std::uint32_t>(content.size()));
    return cat(b, content);
}

inline ABytes trailer(std::uint32_t archive_start) {
    ABytes b;
    put32(b, archive_start);
    return b;
}

// One member of an archive made by hand: its node path and entry name as
// stored, and its contents.
struct StoredMember {
    std::string path;
    std::string name;
    std::string content;
};

// An archive of stored members, the nodes in the order of their first
// members.
inline ABytes stored_archive(const std::vector<StoredMember>& members) {
    std::vector<FixtureNode> nodes;
    std::vector<std::vector<std::size_t>> of_node;  // the members of each node
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::size_t n = 0;
        while (n < nodes.size() && nodes[n].path != members[i].path) ++n;
        if (n == nodes.size()) {
            nodes.push_back({members[i].path, {}});
            of_node.emplace_back();
        }
        nodes[n].entries.push_back({members[i].name, 0});
        of_node[n].push_back(i);
    }
    std::uint32_t offset = static_cast<std::uint32_t>(dir_block(nodes).size());
    ABytes data;
    for (std::size_t n = 0; n < nodes.size(); ++n)
        for (std::size_t e = 0; e < nodes[n].entries.size(); ++e) {
            nodes[n].entries[e].offset = offset + static_cast<std::uint32_t>(data.size());
            data = cat(data, stored_block(text(members[of_node[n][e]].content)));
        }
    return cat(cat(dir_block(nodes), data), trailer(0));
}

// The fatal error code the body ends with, or 0 when it returns.
inline int fatal_code(const std::function<void()>& body) {
    try {
        body();
    } catch (const FatalError& e) {
        return e.code;
    }
    return 0;
}

// An archive named "ARC.QZV" on a memory stream of the bytes; nothing loaded.
inline ArchiveState memory_archive(const ABytes& bytes) {
    ArchiveState a;
    a.name = "ARC.QZV";
    a.stream = std::make_shared<MemoryStream>(bytes);
    return a;
}

}  // namespace vel::test
