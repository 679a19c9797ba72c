/*
 * Scans a region chunk by chunk for matches by walking chains of earlier byte pairs, counts code
 * classes and writes the items to a stream. The buffer holds W bytes of history followed by unread
 * data, with the current position at W after each refill. A ring of W slots runs beside it, and
 * cur_ and slot_ must move together, because distances are slot differences. Chains, history and
 * lookahead persist between chunks, so chunks must be scanned in order with one object.
 */
#include "reference_match_finder.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "io/stream_helpers.hpp"

namespace vel::test {

namespace {

class ReferenceMatchFinder final : public ChunkScanner {
public:
    explicit ReferenceMatchFinder(const ScanSetup& s)
        : source_(*s.source),
          items_(*s.items),
          region_start_(s.region_start),
          W(s.params.window_size),
          max_match_(s.params.max_match),
          block_size_(s.params.block_size),
          method2_(s.params.method == 2),
          buf_(65536, 0),
          head_(32768),
          tail_(32768),
          next_(W),
          run_(W),
          remaining_(s.total_length) {
        init_match_tables();
    }

    // W is no valid slot and so marks an empty chain or its end. A slot whose next_ is itself is
    // in no chain.
    void init_match_tables() {
        std::fill(head_.begin(), head_.end(), W);
        std::fill(tail_.begin(), tail_.end(), W);
        std::fill(run_.begin(), run_.end(), 0);
        for (std::uint32_t i = 0; i < W; ++i) next_[i] = i;
        slot_ = 0;
    }

    std::uint32_t scan_chunk(std::uint32_t coded_length, CodeTable* tables) override {
        std::uint32_t item_count = 0;
        std::uint32_t pending = 0;
        std::uint32_t budget = block_size_;
        bool region_end = false;
        // The lookahead_ bytes left from the last chunk are already in the buffer, so reading
        // resumes behind them.
        source_.seek(static_cast<std::int64_t>(region_start_ + coded_length + lookahead_), SeekFrom::start);
        items_.seek(0, SeekFrom::start);
        while (remaining_ > 0 || lookahead_ > 0) {
            // At most 65535 of the 65536 bytes are filled, so key_at can read one byte past the
            // last data byte and stay inside buf_.
            std::uint32_t n = std::min(65535 - W - lookahead_, remaining_);
            read_block(buf_.data() + W + lookahead_, n, source_);
            remaining_ -= n;
            lookahead_ += n;
            cur_ = W;
            data_end_ = cur_ + lookahead_;
            chunk_end_ = budget < lookahead_ ? cur_ + budget : data_end_;
            while (chunk_end_ >= cur_ + 2 && item_count < 65534) {
                auto [length, distance] = choose_match();
                if (length >= 2) {
                    if (cur_ + length > chunk_end_) {
                        if (item_count > 0) {
                            // The chunk ends before a match that would cross its end, leaving it
                            // whole for the next chunk. Only a chunk with no item yet cuts the
                            // match, so that it makes progress.
                            chunk_end_ = cur_;
                            break;
                        }
                        length = chunk_end_ - cur_;
                        // Method 2 sends only the low byte of a 2-byte match's
                        // distance: a far one cut to 2 goes as a literal.
                        if (method2_ && length == 2 && distance > 256) length = 1;
                    }
                }
                // An item is three words: the literals before the match, then length and distance
                // less their minimum values.
                if (length >= 2) {
                    record(pending, tables[RUN_TABLE]);
                    record(length - 2, tables[LENGTH_TABLE]);
                    record(distance - 1, tables[DISTANCE_TABLE]);
                    advance_window(length);
                    ++item_count;
                    pending = 0;
                } else {
                    advance_window(1);
                    ++pending;
                }
            }
            std::uint32_t consumed = cur_ - W;
            lookahead_ = data_end_ - cur_;
            // The last W bytes become the history and the current position returns to W. The
            // ranges can overlap, hence memmove.
            std::memmove(buf_.data(), buf_.data() + (cur_ - W), W + lookahead_);
            bool at_data_end = chunk_end_ == data_end_;
            // If none of this holds, only the buffered data ran out while the chunk has room: the
            // loop refills and lowers the budget by what was consumed.
            if (chunk_end_ < data_end_ || (at_data_end && remaining_ == 0) || item_count == 65534) {
                region_end = at_data_end && remaining_ == 0;
                break;
            }
            budget -= consumed;
        }
        // A single last byte is too short for the match loop, so at the region's end it joins the
        // literals.
        if (region_end && item_count != 65534) {
            pending += lookahead_;
            lookahead_ = 0;
        }
        // The closing item has a literal run only, so it is one word long. It brings the count to
        // at most 65535.
        record(pending, tables[RUN_TABLE]);
        ++item_count;
        items_.seek(0, SeekFrom::start);
        return item_count;
    }

private:
    void record(std::uint32_t v, CodeTable& table) {
        std::uint32_t cls = v < 2 ? v : static_cast<std::uint32_t>(bit_length(v));
        ++table.entry[cls].count;
        write_word_be(static_cast<std::uint16_t>(v), items_);
    }

    // Dropping the top bit of the second byte lets pairs share a key: 41 01 and 41 81 both give
    // 0x0141. longest_match therefore compares both bytes again.
    std::uint32_t key_at(std::uint32_t p) const { return (buf_[p] + 256u * buf_[p + 1]) & 0x7FFF; }

    std::uint32_t run_at(std::uint32_t p) const {
        std::uint32_t n = 1;
        while (p + n < data_end_ && buf_[p + n] == buf_[p]) ++n;
        return n;
    }

    // A match gives way to a literal when the next position has a strictly longer one. cur_ and
    // slot_ are stepped for that look and then restored.
    std::pair<std::uint32_t, std::uint32_t> choose_match() {
        auto first = longest_match();
        if (first.first < 2 || chunk_end_ - cur_ < 3) return first;
        ++cur_;
        slot_ = (slot_ + 1) % W;
        auto second = longest_match();
        --cur_;
        slot_ = (slot_ + W - 1) % W;
        if (second.first > first.first) return {1, 0};
        return first;
    }

    std::pair<std::uint32_t, std::uint32_t> longest_match() {
        std::uint32_t best_length = 1;
        std::uint32_t best_distance = 0;
        const std::uint32_t current_run = run_at(cur_);
        const std::uint32_t available = data_end_ - cur_;
        for (std::uint32_t s = head_[key_at(cur_)]; s != W; s = next_[s]) {
            std::uint32_t distance = (slot_ + W - s) % W;
            // The slot about to be reused still stands for the position W bytes back.
            if (distance == 0) distance = W;
            std::uint32_t cand = cur_ - distance;
            if (buf_[cand] != buf_[cur_] || buf_[cand + 1] != buf_[cur_ + 1]) continue;
            std::uint32_t r = run_[s];
            std::uint32_t length;
            // The candidate's run reaches past the current position, so the preceding byte is the
            // same and distance 1 covers the current run.
            if (r > distance) {
                length = current_run;
                distance = 1;
            } else if (r >= current_run) {
                // Skips the surplus so that both runs end together: a run of 10 at distance 50
                // against a current run of 4 moves to distance 44. Comparison then continues
                // behind the runs.
                distance -= r - current_run;
                cand = cur_ - distance;
                length = current_run;
                while (length < available && buf_[cand + length] == buf_[cur_ + length]) ++length;
            } else {
                length = r;
            }
            length = std::min(length, max_match_);
            // Chains go from oldest to newest, so accepting equal lengths prefers the nearest
            // candidate.
            if (length >= best_length) {
                best_length = length;
                best_distance = distance;
            }
        }
        if (best_length == 2 && best_distance > 256) return {1, 0};
        return {best_length, best_distance};
    }

    void advance_window(std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t s = slot_;
            // The slot's old entry is the oldest in the window and so heads its chain; its key is
            // computed again from the bytes W back.
            if (next_[s] != s) {
                std::uint32_t k = key_at(cur_ - W);
                head_[k] = next_[s];
                if (next_[s] == W) tail_[k] = W;
            }
            // Inside a run passed in one call, positions are not linked, which keeps chains short.
            // For a run of 5 the first is linked with 5, the next three store 4, 3 and 2 unlinked,
            // and the last is linked again.
            if (i > 0 && run_[(s + W - 1) % W] >= 3) {
                run_[s] = run_[(s + W - 1) % W] - 1;
                next_[s] = s;
            } else {
                next_[s] = W;
                std::uint32_t k = key_at(cur_);
                if (tail_[k] == W)
                    head_[k] = s;
                else
                    next_[tail_[k]] = s;
                tail_[k] = s;
                run_[s] = run_at(cur_);
            }
            slot_ = (slot_ + 1) % W;
            ++cur_;
        }
    }

    Stream& source_;
    Stream& items_;
    std::uint64_t region_start_;
    // Declared before next_ and run_, whose sizes are taken from it during construction.
    std::uint32_t W;
    std::uint32_t max_match_;
    std::uint32_t block_size_;
    bool method2_;
    std::vector<std::uint8_t> buf_;
    std::vector<std::uint32_t> head_, tail_, next_, run_;
    std::uint32_t slot_ = 0;
    std::uint32_t cur_ = 0, data_end_ = 0, chunk_end_ = 0;
    std::uint32_t lookahead_ = 0;
    std::uint32_t remaining_;
};

}  // namespace

// The finder keeps references to the setup's streams, so both must outlive it.
std::unique_ptr<ChunkScanner> make_reference_match_finder(const ScanSetup& setup) {
    return std::make_unique<ReferenceMatchFinder>(setup);
}

}  // namespace vel::test
