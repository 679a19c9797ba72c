// The PC stubs unpack in place: the packed stream lies at the top of the
// memory that the image fills, and the output grows towards it from below.
// These tests run a model of each stub's reader (the same bits, bit words
// and raw bytes, taken in the order the stub's code takes them: method 1 a
// whole 16-bit word when its first bit is wanted, method 2 a bit byte when
// its first bit is wanted, raw bytes as the codes ask for them) over the
// memory layout that the COM and EXE packers set up, and check at every byte
// written that it lands below the packed bytes not yet read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "codec/packed_format.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pc_com.hpp"
#include "targets/pc_exe.hpp"
#include "targets/pc_work.hpp"
#include "targets/stub_library.hpp"
#include "tests/support/pack_corpus.hpp"
#include "tests/support/pc_support.hpp"

namespace vel::test {
namespace {

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Where the stub finds things in its memory, as linear offsets of one
// address space: the output from out_start up, the packed stream (in the
// packed file from stream_at on) from stream_start up.
struct Layout {
    std::size_t block_at = 0;  // the packed header in the file
    std::int64_t out_start = 0;
    std::int64_t stream_start = 0;
    std::string error;  // a layout the stub could not work in at all
};

// The reader and writer of the model: counts the stream bytes taken and
// checks every byte written against them.
class InPlace {
public:
    InPlace(const Bytes& file, const Layout& layout)
        : file_(file), layout_(layout), unpacked_(be32(file, layout.block_at + 4)),
          stream_length_(be32(file, layout.block_at + 8)) {}

    // One stream byte; past the stream's end the model reads whatever
    // follows it in the file (the method-1 reader may take one such byte).
    std::uint8_t take() {
        std::size_t at = layout_.block_at + kPackedHeaderSize + taken_;
        ++taken_;
        if (taken_ > stream_length_ + 2) fail("read more than 2 bytes past the stream's end");
        return at < file_.size() ? file_[at] : 0;
    }
    void put(std::uint8_t b) {
        if (out_.size() >= unpacked_) {
            fail("output beyond the unpacked length");
            return;
        }
        // The byte lands at out_start + o; the bytes not yet read start at
        // stream_start + taken.
        std::int64_t slack =
            layout_.stream_start + static_cast<std::int64_t>(taken_) -
            (layout_.out_start + static_cast<std::int64_t>(out_.size())) - 1;
        least_slack_ = std::min(least_slack_, slack);
        std::int64_t lead = static_cast<std::int64_t>(out_.size()) + 1 - static_cast<std::int64_t>(taken_);
        largest_lead_ = std::max(largest_lead_, lead);
        out_.push_back(b);
    }
    void copy(std::uint32_t distance, std::uint32_t length) {
        if (distance == 0 || distance > out_.size()) {
            fail("match reaches before the output's start");
            return;
        }
        for (std::uint32_t i = 0; i < length && ok(); ++i) put(out_[out_.size() - distance]);
    }
    void fail(const std::string& why) {
        if (error_.empty()) error_ = why;
    }
    bool ok() const { return error_.empty(); }

    const std::string& error() const { return error_; }
    const Bytes& output() const { return out_; }
    // The smallest distance seen between a byte written and the first byte
    // not yet read; negative when the output overtook the stream.
    std::int64_t least_slack() const { return least_slack_; }
    // Output bytes ahead of stream bytes read, at its largest, against the
    // packed header's own figures: how far beyond D the stub's order needed.
    std::int64_t needed_beyond_d() const {
        return largest_lead_ - (static_cast<std::int64_t>(unpacked_) - static_cast<std::int64_t>(stream_length_));
    }

private:
    const Bytes& file_;
    Layout layout_;
    std::uint32_t unpacked_;
    std::uint32_t stream_length_;
    std::uint32_t taken_ = 0;
    Bytes out_;
    std::int64_t least_slack_ = INT64_MAX;
    std::int64_t largest_lead_ = 0;
    std::string error_;
};

std::uint16_t rotate_right(std::uint16_t k) { return static_cast<std::uint16_t>((k >> 1) | (k << 15)); }

// The method-1 stub's reader (m1_decoder.inc, m1_subs.inc): bits one at a
// time from the bit word, which is taken whole when its first bit is
// wanted; codes matched bit by bit against the counts per length; exactly
// as many chunks as the header's chunk count byte says.
void model_method1(InPlace& m, std::uint8_t chunk_byte) {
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
        std::uint8_t count[16] = {};  // codes per length
        std::uint8_t symbols[16] = {};
    };
    auto read_table = [&](Table& t) {
        t = Table{};
        std::uint8_t lengths[16] = {};
        unsigned n = std::min(bits(5), 16u);
        for (unsigned i = 0; i < n; ++i) lengths[i] = static_cast<std::uint8_t>(bits(4));
        int k = 0;
        for (unsigned length = 1; length < 16; ++length)
            for (unsigned s = 0; s < 16; ++s)
                if (lengths[s] == length) {
                    t.symbols[k++] = static_cast<std::uint8_t>(s);
                    ++t.count[length];
                }
    };
    auto code = [&](const Table& t) -> unsigned {
        unsigned offset = 0, before = 0;
        for (unsigned length = 1; length < 16; ++length) {
            offset = offset * 2 + bit();
            if (offset < t.count[length]) return t.symbols[before + offset];
            offset -= t.count[length];
            before += t.count[length];
        }
        m.fail("no code matches");
        return 0;
    };
    auto value = [&](const Table& t) -> std::uint32_t {
        unsigned c = code(t);
        if (c < 2) return c;
        return (1u << (c - 1)) + bits(static_cast<int>(c - 1));
    };

    bit();  // spare flag
    std::uint16_t key = bit() ? static_cast<std::uint16_t>(bits(16)) : 0;
    unsigned chunks = chunk_byte == 0 ? 256 : chunk_byte;
    Table runs, distances, lengths;
    for (unsigned c = 0; c < chunks && m.ok(); ++c) {
        read_table(runs);
        read_table(distances);
        read_table(lengths);
        std::uint32_t items = bits(16);
        if (items == 0) m.fail("a chunk of no items");
        while (m.ok()) {
            std::uint32_t r = value(runs);
            for (std::uint32_t i = 0; i < r && m.ok(); ++i) m.put(static_cast<std::uint8_t>(m.take() ^ key));
            if (r != 0) key = rotate_right(key);
            if (--items == 0) break;
            std::uint32_t d = value(distances) + 1;
            std::uint32_t l = value(lengths) + 2;
            m.copy(d, l);
        }
    }
}

// The method-2 stub's reader (m2_decoder.inc): a bit byte taken when its
// first bit is wanted, raw bytes as the codes ask for them; up to the chunk
// end code followed by the bit 0.
void model_method2(InPlace& m) {
    unsigned byte = 0;
    int left = 0;
    auto bit = [&]() -> unsigned {
        if (left == 0) {
            byte = m.take();
            left = 8;
        }
        unsigned b = (byte >> 7) & 1;
        byte = (byte << 1) & 0xFF;
        --left;
        return b;
    };
    auto distance = [&]() -> std::uint32_t {
        unsigned h = 0;
        if (bit()) {
            unsigned a = bit();
            if (bit()) {
                h = 4 + 2 * a + bit();
                if (!bit()) h = 2 * h + bit();
            } else {
                h = a ? 1 : 2 + bit();
            }
        }
        return h * 256 + m.take() + 1;
    };

    bit();  // spare flag
    std::uint16_t key = 0;
    if (bit())
        for (int i = 0; i < 16; ++i) key = static_cast<std::uint16_t>(key * 2 + bit());
    while (m.ok()) {
        if (!bit()) {
            m.put(static_cast<std::uint8_t>(m.take() ^ key));
            key = rotate_right(key);
            continue;
        }
        if (!bit()) {
            unsigned length = 4 + bit();
            if (bit()) length = (length - 1) * 2 + bit();
            if (length == 9) {
                unsigned n = 0;
                for (int i = 0; i < 4; ++i) n = n * 2 + bit();
                for (unsigned i = 0; i < 12 + 4 * n && m.ok(); ++i) m.put(static_cast<std::uint8_t>(m.take() ^ key));
                key = rotate_right(key);
                continue;
            }
            m.copy(distance(), length);
        } else if (!bit()) {
            m.copy(m.take() + 1u, 2);
        } else if (!bit()) {
            m.copy(distance(), 3);
        } else {
            unsigned b = m.take();
            if (b == 0) {
                if (!bit()) return;
                continue;
            }
            m.copy(distance(), b + 8);
        }
    }
}

// The COM stubs' layout (com_1.asm, com_2.asm): the image at 100h; the
// stream moved up to end at T = 100h + U + leeway byte + margin when it ends
// below that, else left behind the stub; the decoder's copy (shorter than
// the stub) behind the stream's end, below the work area and the stack.
Layout com_layout(const Bytes& file, int method) {
    Layout l;
    const CarriedStub stub = carried_stub(file.data(), file.size());
    const std::uint32_t n = stub.length;
    l.block_at = n;
    if (file.size() < n + kPackedHeaderSize || !has_magic(be32(file, n))) {
        l.error = "no block behind the stub";
        return l;
    }
    const std::int64_t u = be32(file, n + 4), p = be32(file, n + 8), leeway = file[n + 16];
    l.out_start = 0x100;
    const std::int64_t t = 0x100 + u + leeway + pc_leeway_margin(method);
    const std::int64_t behind_stub = 0x100 + n + kPackedHeaderSize;
    l.stream_start = std::max(t - p, behind_stub);
    const std::int64_t stream_end = l.stream_start + p;
    if (stream_end + n - kComStubMover > 0xFFBE - static_cast<std::int64_t>(pc_work_allowance(stub.method(), stub.verifying())))
        l.error = "the decoder's copy runs into the work area";
    return l;
}

// The EXE stubs' layout (exe_frame.inc), offsets from the load segment: the
// image at 0; the packed block (B bytes in) moved up by whole paragraphs so
// that its last paragraph ends at SS:0, where the stub part's copy goes.
Layout exe_layout(const Bytes& file) {
    Layout l;
    if (file.size() < 0x32) {
        l.error = "too short";
        return l;
    }
    const std::uint32_t ss = le16(file, 0x0E), sp = le16(file, 0x10);
    const std::uint32_t b = le16(file, 0x28), block_paras = le16(file, 0x2A), image_paras = le16(file, 0x2C);
    l.block_at = 32 + b;
    if (file.size() < l.block_at + kPackedHeaderSize || !has_magic(be32(file, l.block_at))) {
        l.error = "no block at B";
        return l;
    }
    const std::uint32_t p = be32(file, l.block_at + 8) + kPackedHeaderSize;
    if (block_paras != (p + 15) / 16 || image_paras != block_paras + b / 16) l.error = "parameter area";
    const std::int64_t moved = std::int64_t{ss} * 16 - std::int64_t{block_paras} * 16;
    // The move runs from the top down, so it may only go up; the copy at
    // SS:0 must not cover the block before it has moved.
    if (moved < b) l.error = "the block would move down";
    if (ss < image_paras) l.error = "the stub's copy covers the unmoved block";
    const CarriedStub stub = carried_stub(file.data(), file.size());
    if (sp != b + 128 + pc_work_allowance(stub.method(), stub.verifying())) l.error = "SP";
    // DOS must give the stub its working place.
    const std::uint32_t h = le16(file, 2) ? (le16(file, 4) - 1u) * 512 + le16(file, 2) : le16(file, 4) * 512u;
    const std::uint32_t given = (h - 32 + 15) / 16 * 16 + std::uint32_t{le16(file, 0x0A)} * 16;
    if (std::uint64_t{ss} * 16 + sp > given) l.error = "the minimum memory does not reach SS:SP";
    l.out_start = 0;
    l.stream_start = moved + kPackedHeaderSize;
    return l;
}

// The data as the load image of an EXE program (behind a header of 64
// paragraphs, so that the file is longer than any stub) or as a COM program.
Bytes as_program(const Bytes& data, bool exe) {
    if (exe) return exe_from_image(data, 64);
    Bytes program = data;
    if (program.size() >= 2 && program[0] == 'M' && program[1] == 'Z') program[0] = 'N';
    return program;
}

// Packs the data as a COM or EXE program and runs the stub's model over
// the packed file in the packer's layout. `worst` gets how far beyond D the
// stub's order needed (to compare with the leeway).
struct ModelOutcome {
    bool packed = false;
    std::string failure;  // empty when the stub unpacks the data safely
    std::int64_t needed_beyond_leeway = 0;
};

ModelOutcome run_model(const Bytes& data, int method, std::uint16_t key, bool exe, bool best) {
    ModelOutcome o;
    TypeRun run = set_pc_run(method, key, false);
    run.job.pack.best = best;
    const Bytes program = as_program(data, exe);
    PackOutcome p = pack_pc(run, program, /*check=*/false);
    if (p.status != ST_OK) return o;
    o.packed = true;
    Layout l = exe ? exe_layout(p.file) : com_layout(p.file, method);
    if (!l.error.empty()) {
        o.failure = "layout: " + l.error;
        return o;
    }
    InPlace m(p.file, l);
    if (method == 1)
        model_method1(m, p.file[l.block_at + 17]);
    else
        model_method2(m);
    const Bytes& want = exe ? data : program;
    if (!m.error().empty())
        o.failure = "model: " + m.error();
    else if (m.output() != want)
        o.failure = "the model unpacked other bytes";
    else if (m.least_slack() < 0)
        o.failure = "output overtook the stream by " + std::to_string(-m.least_slack()) + " byte(s)";
    o.needed_beyond_leeway = m.needed_beyond_d() - p.file[l.block_at + 16];
    return o;
}

// Pieces of different kinds in random order: compressible stretches ahead
// of incompressible ones give the largest leads.
Bytes random_program(std::uint32_t seed, std::size_t size) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        std::size_t piece = 1 + rng() % std::max<std::size_t>(size / 3, 8);
        std::uint32_t s = static_cast<std::uint32_t>(rng());
        Bytes b;
        switch (rng() % 6) {
            case 0: b = random_bytes(piece, s); break;
            case 1: b = text_bytes(piece, s); break;
            case 2: b = run_bytes(piece, s, 1 + rng() % 300); break;
            case 3: b = record_bytes(piece, s); break;
            case 4: b.assign(piece, static_cast<std::uint8_t>(s)); break;
            default:
                if (out.size() > 16) {
                    std::size_t from = rng() % (out.size() - 8);
                    b.assign(out.begin() + static_cast<std::ptrdiff_t>(from),
                             out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), from + piece)));
                }
        }
        out.insert(out.end(), b.begin(), b.end());
    }
    out.resize(size);
    return out;
}

Bytes file_bytes(const std::filesystem::path& p, std::size_t at, std::size_t size) {
    std::ifstream f(p, std::ios::binary);
    Bytes out(size);
    f.seekg(static_cast<std::streamoff>(at));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    out.resize(f ? size : static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
    return out;
}

// Real data: program code and text of this project, and the stub bodies.
std::vector<Bytes> real_blocks() {
    std::vector<Bytes> out;
    for (std::size_t at : {0u, 70000u, 300000u}) out.push_back(file_bytes(VEL_BINARY, at, 30000));
    for (const char* f : {"codec/method1_encoder.cpp", "stubs/stub_library_data.cpp", "stubs/pc/exe_frame.inc",
                          "targets/pc_exe.cpp"})
        out.push_back(file_bytes(std::string(VEL_SOURCE_DIR) + "/" + f, 0, 40000));
    Bytes stubs;
    for (const char* name : {"COM_1.BIN", "COM_2KV.BIN", "EXE_1V.BIN", "EXE_2.BIN"}) {
        const Stub stub = extract_stub(name);
        stubs.insert(stubs.end(), stub.body(), stub.body() + stub.length());
    }
    out.push_back(stubs);
    std::erase_if(out, [](const Bytes& b) { return b.size() <= kPackedHeaderSize; });
    return out;
}

struct Tally {
    int blocks = 0;
    int packed = 0;
    std::int64_t worst = INT64_MIN;  // needed beyond the leeway, at its largest
};

void check_blocks(const std::vector<Bytes>& blocks, int method, bool exe, bool best, Tally& tally) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::uint16_t key = i % 4 == 3 ? static_cast<std::uint16_t>(0x9E37 + i) : 0;
        ModelOutcome o = run_model(blocks[i], method, key, exe, best);
        ++tally.blocks;
        if (!o.packed) continue;
        ++tally.packed;
        tally.worst = std::max(tally.worst, o.needed_beyond_leeway);
        EXPECT_EQ(o.failure, "") << (exe ? "EXE" : "COM") << " method " << method << (best ? " best" : "")
                                 << " block " << i << " ("
                                 << blocks[i].size() << " bytes, key " << key << ")";
    }
}

std::vector<Bytes> random_blocks(std::uint32_t first_seed, int count, std::size_t largest) {
    std::vector<Bytes> out;
    std::mt19937 rng(first_seed);
    for (int i = 0; i < count; ++i) {
        // Small sizes are where a byte or two of leeway matters most.
        std::size_t size = i % 3 == 0 ? 19 + rng() % 200 : 19 + rng() % largest;
        out.push_back(random_program(first_seed + static_cast<std::uint32_t>(i), size));
    }
    return out;
}

// Method, EXE (else COM), best packing (another parse, other leads).
class StubInPlace : public ::testing::TestWithParam<std::tuple<int, bool, bool>> {};

TEST_P(StubInPlace, OutputNeverOvertakesTheStream) {
    const auto [method, exe, best] = GetParam();
    std::vector<Bytes> blocks = random_blocks(exe ? 5000u : 1000u, 150, 24000);
    std::vector<Bytes> real = real_blocks();
    blocks.insert(blocks.end(), real.begin(), real.end());
    if (exe) {
        // Several 64 KB segments of output.
        blocks.push_back(random_program(77, 150000));
        blocks.push_back(text_bytes(200000, 78));
    }
    Tally tally;
    check_blocks(blocks, method, exe, best, tally);
    // Most blocks must have packed, or the test proves little.
    EXPECT_GT(tally.packed, tally.blocks * 3 / 4);
    RecordProperty("worst_needed_beyond_leeway", static_cast<int>(tally.worst));
}

INSTANTIATE_TEST_SUITE_P(ComAndExe, StubInPlace,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param) ? "Exe" : "Com") + "Method" +
                                    std::to_string(std::get<0>(info.param)) +
                                    (std::get<2>(info.param) ? "Best" : "");
                         });

// The layouts above are the stubs' own: packed with each stub and run on the
// emulated machine to the jump into the program, the memory between the
// image's end and the stream's end (as the layout has it) still holds the
// stream's last bytes, which only the stub's move can have put there.
TEST(StubInPlace, StubsPlaceTheStreamWhereTheLayoutSays) {
    if (!dos_machine_available()) GTEST_SKIP() << "needs unicorn";
    const Bytes data = random_program(31, 9000);
    for (bool exe : {false, true}) {
        for (int method : {1, 2}) {
            for (std::uint16_t key : {0, 0x1234}) {
                for (bool verify : {false, true}) {
                    const std::string what = std::string(exe ? "EXE" : "COM") + " method " +
                                             std::to_string(method) + (key ? " K" : "") + (verify ? " V" : "");
                    TypeRun run = set_pc_run(method, key, verify);
                    const Bytes program = as_program(data, exe);
                    PackOutcome p = pack_pc(run, program, false);
                    ASSERT_EQ(p.status, ST_OK) << what;
                    Layout l = exe ? exe_layout(p.file) : com_layout(p.file, method);
                    ASSERT_EQ(l.error, "") << what;
                    const std::int64_t length = be32(p.file, l.block_at + 8);
                    const std::int64_t end = l.stream_start + length;
                    const std::int64_t image_end = l.out_start + be32(p.file, l.block_at + 4);
                    const std::int64_t tail = end - std::max(image_end, l.stream_start);
                    ASSERT_GT(tail, 0) << what;

                    DosOptions o;
                    o.minimum_memory = true;
                    o.stop = true;
                    o.stop_ip = exe ? 0 : 0x100;
                    o.end_at_snapshot = true;
                    DosRun r = run_dos(p.file, exe, o);
                    ASSERT_EQ(r.error, "") << what;
                    ASSERT_TRUE(r.snapshot_taken) << what;
                    const std::size_t base = r.image_segment * 16u;
                    const std::size_t stream_in_file = l.block_at + kPackedHeaderSize;
                    for (std::int64_t i = end - tail; i < end; ++i)
                        ASSERT_EQ(r.memory[base + static_cast<std::size_t>(i)],
                                  p.file[stream_in_file + static_cast<std::size_t>(i - l.stream_start)])
                            << what << ", stream byte " << i - l.stream_start;
                    if (!exe) {
                        // The COM stub's decoder copy, all but the mover,
                        // directly behind the stream.
                        const std::size_t n = p.stub_length;
                        for (std::size_t i = kComStubMover; i + 1 < n; ++i)
                            ASSERT_EQ(r.memory[base + static_cast<std::size_t>(end) + i - kComStubMover], p.file[i])
                                << what << ", stub byte " << i;
                    }
                }
            }
        }
    }
}

// Without the stubs' margin the method-1 order would overrun the leeway on
// some blocks: the margin is there for a reason, and the model sees it.
TEST(StubInPlace, Method1OrderNeedsMoreThanTheLeewayOnSomeBlocks) {
    std::vector<Bytes> blocks = random_blocks(9000, 150, 24000);
    std::int64_t worst = INT64_MIN;
    int beyond = 0;
    for (const Bytes& b : blocks) {
        ModelOutcome o = run_model(b, 1, 0, false, false);
        if (!o.packed) continue;
        worst = std::max(worst, o.needed_beyond_leeway);
        if (o.needed_beyond_leeway > 0) ++beyond;
    }
    RecordProperty("blocks_beyond_leeway", beyond);
    EXPECT_GT(beyond, 0);
    EXPECT_LE(worst, static_cast<std::int64_t>(pc_leeway_margin(1)));
}

}  // namespace
}  // namespace vel::test
