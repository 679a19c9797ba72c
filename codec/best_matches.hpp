// Match finding for the best-packing mode: at every position, every match
// length the window offers, each with the nearest distance found for it.
//
// A parse that weighs every choice needs more than the longest match: a
// shorter match at a nearer distance may cost fewer bits, and a match cut
// short may let the next one start sooner. The finder therefore reports, at
// each position, a list of matches of strictly growing length; a length that
// lies between two entries is available at the distance of the longer one.
//
// Positions of three or more equal bytes are kept in binary trees, one per
// hash of three bytes. Each tree holds the window's positions of its hash,
// ordered by the bytes that follow them and, along every path, from new to
// old: the newest position is the root. Entering a position searches its
// tree from the root down and at the same time splits the tree around the
// new position, which becomes the new root; every node met on the way is
// older than the one before, so the first node to reach a length is the
// nearest the search saw with that length. Two-byte matches come from a
// table of the newest position of every byte pair, and count only within
// 256 bytes, as the coders take them.
//
// The time per position is bounded twice over: the search stops after a
// fixed number of nodes, and it stops as soon as a match reaches the longest
// length worth comparing (the caller's "nice" length). A node whose whole
// compared length matches is replaced by the new position, so long runs of
// one byte or of one pattern keep their trees shallow.
#pragma once

#include <cstdint>
#include <vector>

namespace vel {

struct FoundMatch {
    std::uint32_t length;
    std::uint32_t distance;
};

// The matches of every position of one chunk: the entries of position
// first + i are list[offset[i]] to list[offset[i + 1] - 1].
struct ChunkMatches {
    std::vector<std::uint32_t> offset;
    std::vector<FoundMatch> list;

    void clear() {
        offset.assign(1, 0);
        list.clear();
    }
    // Closes the entries of the next position.
    void end_position() { offset.push_back(static_cast<std::uint32_t>(list.size())); }
    // Forgets the first n positions; the next one becomes the first.
    void drop_front(std::uint32_t n) {
        const std::uint32_t gone = offset[n];
        list.erase(list.begin(), list.begin() + gone);
        offset.erase(offset.begin(), offset.begin() + n);
        for (std::uint32_t& o : offset) o -= gone;
    }
    std::uint32_t positions() const { return static_cast<std::uint32_t>(offset.size() - 1); }
};

class BestMatchFinder {
public:
    // window: greatest distance (a power of two); max_match: the longest
    // match reported; nice_length: the length at which a search ends;
    // max_depth: nodes visited per search.
    BestMatchFinder(std::uint32_t window, std::uint32_t max_match, std::uint32_t nice_length,
                    std::uint32_t max_depth);

    // The bytes: data[p - origin] is byte p of the region, for every p from
    // origin to max_match past the positions still to be entered, with
    // zeros in place of bytes past the region's end; region_length is the
    // whole region's length.
    void set_data(const std::uint8_t* data, std::uint32_t origin, std::uint32_t region_length);

    // Enters position pos (positions are entered in order, each once) and
    // appends its matches to out, lengths cut to limit. Returns the longest
    // length the search reached, before the cut.
    std::uint32_t find(std::uint32_t pos, std::uint32_t limit, std::vector<FoundMatch>& out);
    // Enters position pos without reporting matches.
    void skip(std::uint32_t pos);

private:
    template <bool Report>
    std::uint32_t enter(std::uint32_t pos, std::uint32_t limit, std::vector<FoundMatch>* out);
    const std::uint8_t* at(std::uint32_t pos) const { return data_ + (pos - origin_); }

    std::uint32_t window_;
    std::uint32_t max_match_;
    std::uint32_t nice_length_;
    std::uint32_t max_depth_;
    std::uint32_t node_mask_;
    const std::uint8_t* data_ = nullptr;
    std::uint32_t origin_ = 0;
    std::uint32_t region_length_ = 0;
    std::vector<std::uint32_t> pair_head_;   // newest position of each byte pair
    std::vector<std::uint32_t> tree_root_;   // root of each three-byte hash's tree
    std::vector<std::uint32_t> children_;    // two per node slot: smaller, greater
};

}  // namespace vel
