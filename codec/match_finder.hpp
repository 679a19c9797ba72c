// The match finder: reads the region ahead of the coder, decides chunk by
// chunk where literal runs and matches go, and hands each chunk's items to the
// coder through the item stream as 16-bit big-endian words (literal-run
// length, then for every item but the chunk's last, match length - 2 and
// distance - 1). It also counts the value classes for the method-1 tables.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/codec_params.hpp"
#include "codec/huffman_codes.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

// The three method-1 code tables, in the order the coder sends them.
enum CodeTableId : int { RUN_TABLE = 0, DISTANCE_TABLE = 1, LENGTH_TABLE = 2 };

// What a chunk scanner works on during one packing run.
struct ScanSetup {
    Stream* source = nullptr;        // the region, from region_start on
    Stream* items = nullptr;         // scratch stream for one chunk's items
    std::uint64_t region_start = 0;  // source position of the region's first byte
    std::uint32_t total_length = 0;  // length of the region
    PackParams params;
};

// Adds v to the count of its class in the table and appends it to the items.
inline void record_value(std::uint16_t v, CodeTable& table, Stream& items) {
    ++table.entry[value_class(v)].count;
    write_word_be(v, items);
}

struct Match {
    std::uint32_t length = 1;  // below 2: take one literal
    std::uint32_t distance = 0;
};

// Builds chunks for the coder. On return from scan_chunk the item stream
// holds the chunk's items from its start; the result is the item count.
class ChunkScanner {
public:
    virtual ~ChunkScanner() = default;
    virtual std::uint32_t scan_chunk(std::uint32_t coded_length, CodeTable* tables) = 0;
};

// Whether the match finder can work with these limits: a window that is a
// power of two up to 32768, matches of 2 to 65535 bytes, and a block size
// that leaves the look-ahead longer than one chunk.
bool match_limits_supported(const PackParams& params);

// The match finder of the packer. Pair chains (15-bit keys of two bytes,
// oldest first) with run entries decide the output; to find the longest match
// without walking whole chains it also keeps, for every position, its run
// length and the bytes after the run in hash chains of growing prefix
// lengths, and for every run start the nearest older run start of the same
// byte with a longer run. Its decisions are those of walking every chain to
// its end.
class MatchFinder final : public ChunkScanner {
public:
    explicit MatchFinder(const ScanSetup& setup);
    ~MatchFinder() override;

    void init_match_tables();
    std::uint32_t scan_chunk(std::uint32_t coded_length, CodeTable* tables) override;

    // The decision at the current position (one step of lazy evaluation).
    Match choose_match();
    // The search at the current position.
    Match longest_match();
    // Enters count positions from the current one on and moves past them.
    void advance_window(std::uint32_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<ChunkScanner> make_match_finder(const ScanSetup& setup);

}  // namespace vel
