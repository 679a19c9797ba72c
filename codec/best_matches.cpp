#include "codec/best_matches.hpp"

#include <algorithm>

#include "codec/byte_access.hpp"

namespace vel {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr int kHashBits = 16;
// Two-byte matches reach this far and no farther.
constexpr std::uint32_t kPairReach = 256;

std::uint32_t hash3(const std::uint8_t* p) {
    const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
    return (v * 0x9E3779B1u) >> (32 - kHashBits);
}

}  // namespace

BestMatchFinder::BestMatchFinder(std::uint32_t window, std::uint32_t max_match,
                                 std::uint32_t nice_length, std::uint32_t max_depth)
    : window_(window),
      max_match_(max_match),
      nice_length_(std::min(nice_length, max_match)),
      max_depth_(max_depth),
      // Twice the window: a position exactly one window back keeps its slot.
      node_mask_(2 * window - 1),
      pair_head_(65536, kNone),
      tree_root_(std::size_t{1} << kHashBits, kNone),
      children_(std::size_t{4} * window, kNone) {}

void BestMatchFinder::set_data(const std::uint8_t* data, std::uint32_t origin, std::uint32_t region_length) {
    data_ = data;
    origin_ = origin;
    region_length_ = region_length;
}

std::uint32_t BestMatchFinder::find(std::uint32_t pos, std::uint32_t limit, std::vector<FoundMatch>& out) {
    return enter<true>(pos, limit, &out);
}

void BestMatchFinder::skip(std::uint32_t pos) { enter<false>(pos, 0, nullptr); }

template <bool Report>
std::uint32_t BestMatchFinder::enter(std::uint32_t pos, std::uint32_t limit, std::vector<FoundMatch>* out) {
    const std::uint32_t avail = region_length_ - pos;
    if (avail < 2) return 0;
    const std::uint8_t* const cur = at(pos);
    limit = std::min(limit, max_match_);

    std::uint32_t best = 0;       // longest length reached
    std::uint32_t reported = 0;   // longest length put in out
    auto report = [&](std::uint32_t length, std::uint32_t distance) {
        if constexpr (Report) {
            const std::uint32_t cut = std::min({length, limit, avail});
            if (cut > reported && cut >= 2) {
                out->push_back(FoundMatch{cut, distance});
                reported = cut;
            }
        }
    };

    const std::uint32_t pair = std::uint32_t{cur[0]} | std::uint32_t{cur[1]} << 8;
    const std::uint32_t near = pair_head_[pair];
    pair_head_[pair] = pos;
    if (near != kNone && pos - near <= kPairReach) {
        best = 2;
        report(2, pos - near);
    }
    if (avail < 3) return best;

    // Bytes are compared up to the longest match when the matches are
    // wanted, else up to the nice length, past the region's end into the
    // padding too: every comparison sees the same bytes, so the trees stay
    // in order however near the end a position is. Reaching the nice length
    // ends the search.
    const std::uint32_t most = Report ? max_match_ : nice_length_;
    const std::uint32_t enough = nice_length_;
    std::uint32_t& root = tree_root_[hash3(cur)];
    std::uint32_t node = root;
    root = pos;
    std::uint32_t* smaller_slot = &children_[2 * (pos & node_mask_)];
    std::uint32_t* greater_slot = smaller_slot + 1;
    std::uint32_t smaller_len = 0;  // common length with the nearest smaller subtree
    std::uint32_t greater_len = 0;
    for (std::uint32_t depth = max_depth_; node != kNone && pos - node <= window_; --depth) {
        const std::uint8_t* const cand = at(node);
        std::uint32_t* const node_children = &children_[2 * (node & node_mask_)];
        std::uint32_t len = std::min(smaller_len, greater_len);
        if (cand[len] == cur[len]) {
            len += 1 + common_length(cand + len + 1, cur + len + 1, most - len - 1);
            if (len > best) {
                best = len;
                if (len >= 3) report(len, pos - node);
            }
            if (len >= enough) {
                // The same bytes as far as compared: the new position takes
                // the node's place and its subtrees.
                *smaller_slot = node_children[0];
                *greater_slot = node_children[1];
                return best;
            }
        }
        if (cand[len] < cur[len]) {
            *smaller_slot = node;
            smaller_slot = &node_children[1];
            smaller_len = len;
            node = *smaller_slot;
        } else {
            *greater_slot = node;
            greater_slot = &node_children[0];
            greater_len = len;
            node = *greater_slot;
        }
        if (depth == 1) break;
    }
    *smaller_slot = kNone;
    *greater_slot = kNone;
    return best;
}

}  // namespace vel
