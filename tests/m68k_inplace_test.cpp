// The 68000 stubs unpack in place: the output grows from the load address
// towards the packed stream, which lies (moved up when it ends below the
// unpacked code's end plus the leeway and the stubs' margin) at the top of
// the memory the code fills. These tests run a model of the stubs' reader
// (the same bits, bit words and raw bytes, taken in the order the 68000 code
// takes them: method 1 both bytes of a bit word when its first bit is
// wanted, method 2 a bit byte when its first bit is wanted, raw bytes as the
// codes ask for them) over the memory layouts of the MC68 stubs and of the
// AM stubs (which move the stream up to the end of the hunk's memory, as
// the Amiga packer sizes it), over many random and real blocks, and check
// at every byte written that it lands below the packed bytes not yet read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "codec/memory_codec.hpp"
#include "codec/packed_format.hpp"
#include "targets/amiga_hunks.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The stub's reader over a block placed as the MC68 stubs place it: the
// output from 0, the stream from stream_start.
class Model {
public:
    Model(const Bytes& block, std::int64_t stream_start)
        : block_(block), start_(stream_start), unpacked_(be32(block, 4)), length_(be32(block, 8)) {}

    std::uint8_t take() {
        std::size_t at = kPackedHeaderSize + taken_++;
        return at < block_.size() ? block_[at] : 0;
    }
    void put(std::uint8_t b) {
        std::int64_t o = static_cast<std::int64_t>(out_.size());
        if (o >= start_ + static_cast<std::int64_t>(taken_) && error_.empty())
            error_ = "output at " + std::to_string(o) + " overtakes stream byte " + std::to_string(taken_);
        least_slack_ = std::min(least_slack_, start_ + static_cast<std::int64_t>(taken_) - o - 1);
        out_.push_back(b);
    }
    void copy(std::uint32_t distance, std::uint32_t length) {
        for (std::uint32_t i = 0; i < length; ++i) put(out_[out_.size() - distance]);
    }
    bool done() const { return out_.size() >= unpacked_; }
    const std::string& error() const { return error_; }
    const Bytes& output() const { return out_; }
    std::int64_t least_slack() const { return least_slack_; }
    std::uint32_t taken() const { return taken_; }
    std::uint32_t stream_length() const { return length_; }

private:
    const Bytes& block_;
    std::int64_t start_;
    std::uint32_t unpacked_, length_;
    std::uint32_t taken_ = 0;
    Bytes out_;
    std::string error_;
    std::int64_t least_slack_ = INT64_MAX;
};

std::uint16_t rotate(std::uint16_t k) { return static_cast<std::uint16_t>((k >> 1) | (k << 15)); }

// m2_decoder.i.
void run_method2(Model& m) {
    unsigned byte = 0;
    int left = 0;
    auto bit = [&]() -> unsigned {
        if (left == 0) {
            byte = m.take();
            left = 8;
        }
        --left;
        return (byte >> left) & 1;
    };
    bit();
    std::uint16_t key = 0;
    if (bit())
        for (int i = 0; i < 16; ++i) key = static_cast<std::uint16_t>(key << 1 | bit());
    auto distance = [&]() -> std::uint32_t {
        std::uint32_t h = 0;
        if (bit()) {
            std::uint32_t a = bit();
            if (bit()) {
                h = 4 + 2 * a + bit();
                if (!bit()) h = 2 * h + bit();
            } else {
                h = a ? 1 : 2 + bit();
            }
        }
        return h * 256 + m.take() + 1;
    };
    for (;;) {
        if (!bit()) {
            m.put(static_cast<std::uint8_t>(m.take() ^ key));
            key = rotate(key);
            continue;
        }
        std::uint32_t length;
        if (!bit()) {
            length = 4 + bit();
            if (bit()) length = (length - 1) * 2 + bit();
            if (length == 9) {
                std::uint32_t n = 12;
                for (int i = 0; i < 4; ++i) n += (bit() << (3 - i)) * 4;
                for (std::uint32_t i = 0; i < n; ++i) m.put(static_cast<std::uint8_t>(m.take() ^ key));
                key = rotate(key);
                continue;
            }
        } else if (!bit()) {
            m.copy(m.take() + 1u, 2);
            continue;
        } else if (!bit()) {
            length = 3;
        } else {
            std::uint32_t b = m.take();
            if (b == 0) {
                if (!bit()) return;
                continue;
            }
            length = b + 8;
        }
        m.copy(distance(), length);
    }
}

// m1_decoder.i: exactly as many chunks as the header's count byte says.
void run_method1(Model& m, std::uint8_t chunk_byte) {
    std::uint32_t word = 0;
    int left = 0;
    auto bit = [&]() -> unsigned {
        if (left == 0) {
            word = m.take();
            word |= std::uint32_t{m.take()} << 8;
            left = 16;
        }
        unsigned b = word & 1;
        word >>= 1;
        --left;
        return b;
    };
    auto bits = [&](int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= bit() << i;
        return v;
    };
    struct Table {
        std::uint8_t count[17] = {};
        std::uint8_t symbols[16] = {};
    };
    auto table = [&](Table& t) {
        t = Table{};
        std::uint8_t len[16] = {};
        std::uint32_t n = bits(5);
        if (n > 16) n = 16;
        for (std::uint32_t i = 0; i < n; ++i) len[i] = static_cast<std::uint8_t>(bits(4));
        int k = 0;
        for (int l = 1; l < 16; ++l)
            for (int s = 0; s < 16; ++s)
                if (len[s] == l) {
                    t.symbols[k++] = static_cast<std::uint8_t>(s);
                    ++t.count[l];
                }
    };
    auto value = [&](const Table& t) -> std::uint32_t {
        std::uint32_t offset = 0, before = 0;
        for (int l = 1;; ++l) {
            if (l > 16) return 0;  // no code: a stream the packer never makes
            offset = offset * 2 + bit();
            if (offset < t.count[l]) break;
            offset -= t.count[l];
            before += t.count[l];
        }
        std::uint32_t c = t.symbols[(offset + before) & 15];
        return c < 2 ? c : (1u << (c - 1)) + bits(static_cast<int>(c) - 1);
    };
    bit();
    std::uint16_t key = 0;
    if (bit()) key = static_cast<std::uint16_t>(bits(16));
    int chunks = chunk_byte == 0 ? 256 : chunk_byte;
    Table run, dist, len;
    for (int c = 0; c < chunks; ++c) {
        table(run);
        table(dist);
        table(len);
        std::uint32_t items = bits(16);
        for (std::uint32_t i = 1; i <= items; ++i) {
            std::uint32_t r = value(run);
            for (std::uint32_t j = 0; j < r; ++j) m.put(static_cast<std::uint8_t>(m.take() ^ key));
            if (r) key = rotate(key);
            if (i == items) break;
            std::uint32_t d = value(dist) + 1;
            std::uint32_t l = value(len) + 2;
            m.copy(d, l);
        }
    }
}

// Where the MC68 stub of length n puts the stream of the block.
std::int64_t mc68_stream_start(const Bytes& block, std::uint32_t n, int method) {
    const std::int64_t u = be32(block, 4), p = be32(block, 8);
    const std::int64_t margin = method == 1 ? 2 : 0;
    const std::int64_t lowest = (u + block[16] + margin - p + 1) & ~std::int64_t{1};
    const std::int64_t s = n + kPackedHeaderSize;
    return lowest > s ? lowest : s;
}

// Where the AM stubs put the stream of a packed hunk whose block is this
// one (its data and relocation blocks being the block's U bytes): the hunk's
// memory, counted from its data start, holds S, T and the block (Z = 8 + P
// bytes) and is the larger of that and ceil(R / 4) longwords, R = U +
// leeway + the stubs' margin, + 2 when Z is not a multiple of 4; the stream
// is moved up in whole words to end where that memory ends.
std::int64_t am_stream_start(const Bytes& block, std::uint32_t leeway, int method) {
    const std::int64_t u = be32(block, 4), p = be32(block, 8);
    const std::int64_t z = 8 + kPackedHeaderSize + p;
    const std::int64_t room = u + leeway + amiga_stub_margin(method) + (z % 4 != 0 ? 2 : 0);
    const std::int64_t memory = 4 * std::max((room + 3) / 4, (z + 3) / 4);
    return memory - 2 * ((p + 1) / 2);
}

Bytes mixed_data(std::mt19937& rng) {
    Bytes out;
    std::size_t size = 19 + rng() % 30000;
    while (out.size() < size) {
        switch (rng() % 4) {
            case 0: {  // noise
                std::size_t n = 1 + rng() % 400;
                for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
                break;
            }
            case 1: {  // a run
                out.insert(out.end(), 1 + rng() % 300, static_cast<std::uint8_t>(rng()));
                break;
            }
            default: {  // text
                Bytes t = test_data(1 + rng() % 2000, rng());
                out.insert(out.end(), t.begin(), t.end());
            }
        }
    }
    out.resize(size);
    return out;
}

struct Outcome {
    int blocks = 0;
    std::int64_t least_slack = INT64_MAX;
};

// Checks one input with both methods, with and without a key, and with
// best packing without a key.
void check_input(const Bytes& input, Outcome& o) {
    for (int method : {1, 2}) {
        for (std::uint16_t key : {0, 0x9A5F}) {
          for (bool best : {false, true}) {
            if (best && key != 0) continue;
            PackParams params = PackParams::for_method(method, key, vel::KeyPlace::stored);
            params.best = best;
            MemoryPackResult r = pack_memory(input, params);
            // What the packer refuses: nothing packed, or a leeway beyond the header's byte.
            if (r.block.empty() || r.packed_size >= input.size() || r.leeway > 0xFF) continue;
            const struct {
                const char* layout;
                std::int64_t start;
            } layouts[] = {{"MC68, 310-byte stub", mc68_stream_start(r.block, 310, method)},
                           {"MC68, 538-byte stub", mc68_stream_start(r.block, 538, method)},
                           {"AM hunk", am_stream_start(r.block, r.leeway, method)}};
            for (const auto& l : layouts) {
                Model m(r.block, l.start);
                if (method == 1)
                    run_method1(m, r.block[17]);
                else
                    run_method2(m);
                ASSERT_EQ(m.error(), "") << l.layout << ", method " << method << " key " << key << " best "
                                         << best << " size " << input.size();
                ASSERT_EQ(m.output(), input) << "the model decodes the block";
                o.least_slack = std::min(o.least_slack, m.least_slack());
                ++o.blocks;
            }
          }
        }
    }
}

TEST(M68kInPlace, RandomBlocksNeverOvertakeTheStream) {
    std::mt19937 rng(20240611);
    Outcome o;
    for (int i = 0; i < 120; ++i) check_input(mixed_data(rng), o);
    EXPECT_GT(o.blocks, 400);
    EXPECT_GE(o.least_slack, 0);
}

TEST(M68kInPlace, RealFilesNeverOvertakeTheStream) {
    Outcome o;
    for (const char* dir : {"codec", "targets", "stubs/pc", "cli"}) {
        for (const auto& e : std::filesystem::directory_iterator(std::string(VEL_SOURCE_DIR) + "/" + dir)) {
            std::ifstream f(e.path(), std::ios::binary);
            Bytes b(std::istreambuf_iterator<char>(f), {});
            if (b.size() > 19) check_input(b, o);
        }
    }
    EXPECT_GT(o.blocks, 40);
    EXPECT_GE(o.least_slack, 0);
}

}  // namespace
}  // namespace vel::test
