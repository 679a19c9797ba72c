#include "codec/best_scanner.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/best_matches.hpp"
#include "codec/optimal_parse_m1.hpp"
#include "codec/optimal_parse_m2.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

namespace {

// How hard the finder looks: nodes per search, and the length past which a
// match is taken as it is (positions inside it are entered unsearched).
constexpr std::uint32_t kSearchDepth = 96;
constexpr std::uint32_t kNiceLengthM1 = 258;
// How far past a chunk's greatest length its parse looks, at most.
constexpr std::uint32_t kLookPast = 1024;

// A literal run is one value of 15 classes at most, in the look past the
// chunk as well.
constexpr std::uint32_t kLongestRunM1 = 32767;

class BestScanner final : public ChunkScanner {
public:
    explicit BestScanner(const ScanSetup& setup)
        : setup_(setup),
          window_(setup.params.window_size),
          max_match_(setup.params.max_match),
          chunk_length_(setup.params.method == 1 ? std::min(setup.params.block_size, kLongestRunM1 / 2)
                                                 : setup.params.block_size),
          // The parse looks a little past the chunk, to end it after a match.
          horizon_(chunk_length_ + std::min({chunk_length_, max_match_, kLookPast})),
          nice_(setup.params.method == 1 ? std::min<std::uint32_t>(kNiceLengthM1, max_match_) : max_match_),
          finder_(window_, max_match_, nice_, kSearchDepth),
          model_(M1CostModel::guess()) {
        matches_.clear();
    }

    std::uint32_t scan_chunk(std::uint32_t coded_length, CodeTable* tables) override {
        const std::uint32_t total = setup_.total_length;
        const std::uint32_t start = coded_length;
        const std::uint32_t ahead = start + std::min(horizon_, total - start);
        find_matches(start, ahead);

        const std::uint32_t n = ahead - start;
        const ChunkParse items = setup_.params.method == 1
                                     ? parse_chunk_m1(matches_, n, chunk_length_, model_)
                                     : parse_chunk_m2(matches_, n, chunk_length_);
        Stream& out = *setup_.items;
        out.seek(0, SeekFrom::start);
        for (std::size_t i = 0; i < items.size(); ++i) {
            record_value(static_cast<std::uint16_t>(items[i].run), tables[RUN_TABLE], out);
            if (i + 1 == items.size()) break;
            record_value(static_cast<std::uint16_t>(items[i].length - 2), tables[LENGTH_TABLE], out);
            record_value(static_cast<std::uint16_t>(items[i].distance - 1), tables[DISTANCE_TABLE], out);
        }
        out.seek(0, SeekFrom::start);
        if (setup_.params.progress) setup_.params.progress->advance(start + covered_bytes(items), total);
        return static_cast<std::uint32_t>(items.size());
    }

private:
    // Leaves in matches_ the matches of every position from start to ahead,
    // start first; those found for an earlier chunk's look past its end are
    // kept.
    void find_matches(std::uint32_t start, std::uint32_t ahead) {
        matches_.drop_front(start - matches_first_);
        matches_first_ = start;
        if (ahead <= found_) return;
        fill_buffer(start, ahead);
        finder_.set_data(buffer_.data(), origin_, setup_.total_length);
        for (std::uint32_t p = found_; p < ahead; ++p) {
            if (p < unsearched_until_) {
                // Inside a long match: its rest is this position's match.
                finder_.skip(p);
                const std::uint32_t rest = unsearched_until_ - p;
                if (rest >= 3) matches_.list.push_back(FoundMatch{rest, long_distance_});
            } else {
                const std::size_t before = matches_.list.size();
                finder_.find(p, max_match_, matches_.list);
                if (matches_.list.size() > before && matches_.list.back().length >= nice_) {
                    unsearched_until_ = p + matches_.list.back().length;
                    long_distance_ = matches_.list.back().distance;
                }
            }
            matches_.end_position();
        }
        found_ = ahead;
    }

    // Holds the window before start and the bytes to ahead with one longest
    // match after them, zeros standing in past the region's end.
    void fill_buffer(std::uint32_t start, std::uint32_t ahead) {
        const std::uint32_t keep_from = start > window_ ? start - window_ : 0;
        buffer_.resize(buffer_.size() - padding_);
        if (keep_from > origin_) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + (keep_from - origin_));
            origin_ = keep_from;
        }
        const std::uint32_t wanted = std::min(setup_.total_length, ahead + max_match_);
        const std::uint32_t have = origin_ + static_cast<std::uint32_t>(buffer_.size());
        if (wanted > have) {
            buffer_.resize(wanted - origin_);
            setup_.source->seek(static_cast<std::int64_t>(setup_.region_start + have), SeekFrom::start);
            read_block(buffer_.data() + (have - origin_), wanted - have, *setup_.source);
        }
        padding_ = max_match_ + 1;
        buffer_.resize(buffer_.size() + padding_, 0);
    }

    ScanSetup setup_;
    std::uint32_t window_;
    std::uint32_t max_match_;
    std::uint32_t chunk_length_;
    std::uint32_t horizon_;
    std::uint32_t nice_;
    BestMatchFinder finder_;
    M1CostModel model_;
    ChunkMatches matches_;
    std::uint32_t matches_first_ = 0;     // the position of matches_'s first entries
    std::uint32_t found_ = 0;             // positions entered in the finder
    std::uint32_t unsearched_until_ = 0;  // inside a long match: entered, not searched
    std::uint32_t long_distance_ = 0;     // that match's distance
    std::vector<std::uint8_t> buffer_;
    std::uint32_t origin_ = 0;   // region offset of buffer_[0]
    std::uint32_t padding_ = 0;  // zeros at the buffer's end
};

}  // namespace

std::unique_ptr<ChunkScanner> make_best_scanner(const ScanSetup& setup) {
    return std::make_unique<BestScanner>(setup);
}

}  // namespace vel
