/*
 * Builds byte inputs with different kinds of repetition, gathers them into a named corpus, and
 * packs an input with the reference match finder. The random generators draw from a std::mt19937
 * seeded by the caller, so adding, dropping or reordering draws changes the bytes that follow.
 * Several append whole units until n is reached and then cut the tail, so the last unit may be
 * incomplete but the length is exactly n. The mixed generator calls others with fresh seeds and
 * short lengths.
 */
#include "pack_corpus.hpp"

#include <algorithm>
#include <random>

#include "codec/block_packer.hpp"
#include "io/stream.hpp"
#include "reference_match_finder.hpp"

namespace vel::test {

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

Bytes text_bytes(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {
        "the",    "packer", "window", "of",      "and",    "a",      "to",     "chunk",  "match",
        "in",     "bytes",  "is",     "file",    "that",   "for",    "with",   "stream", "as",
        "length", "run",    "on",     "be",      "literal", "it",    "by",     "distance", "code",
        "table",  "from",   "key",    "machine", "program", "data",  "each",   "block",  "Amiga"};
    std::mt19937 rng(seed);
    Bytes out;
    // A step adds at most 10 bytes, an 8-letter word, a separator and a digit, and starts below n,
    // so the spare 16 bytes avoid a reallocation.
    out.reserve(n + 16);
    while (out.size() < n) {
        std::string w = words[rng() % (sizeof words / sizeof *words)];
        if (rng() % 9 == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        out.insert(out.end(), w.begin(), w.end());
        // Of twenty equally likely values, 0, 1 and 2 give a line break, a comma and a full stop,
        // and the rest a space. Value 3 also adds a digit with nothing after it, so it touches the
        // next word, as in "the 7of".
        unsigned r = rng() % 20;
        out.push_back(r == 0 ? '\n' : r == 1 ? ',' : r == 2 ? '.' : ' ');
        if (r == 3) out.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    }
    out.resize(n);
    return out;
}

// max_run must be at least 1, since the length draw divides by it. Neighbouring runs can draw the
// same value and merge, so a stretch of equal bytes may be longer than max_run.
Bytes run_bytes(std::size_t n, std::uint32_t seed, std::size_t max_run) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    // Zero stands twice and so comes up twice as often as the other listed values.
    const std::uint8_t values[] = {0x00, 0xFF, 0x20, 0x80, 0x00, 0x01};
    while (out.size() < n) {
        std::size_t len = 1 + rng() % max_run;
        std::uint8_t v = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : values[rng() % 6];
        // The last run is clipped to the space left, so no final resize is needed.
        out.insert(out.end(), std::min(len, n - out.size()), v);
    }
    return out;
}

// The cycle is alphabet * alphabet bytes long: 3 values give 0 0 1 0 2 1 1 2 2, and the wrap from
// 2 to 0 supplies the ninth pair. With 256 values a pair returns exactly 65536 bytes later.
// alphabet must be from 1 to 256: with 0 the cycle is empty and the fill loop would not end.
Bytes distinct_pairs(std::size_t n, unsigned alphabet) {
    // The smallest sequence in which every ordered pair of values stands
    // once (read round the end): each value, then it before every greater one.
    Bytes cycle;
    for (unsigned a = 0; a < alphabet; ++a) {
        cycle.push_back(static_cast<std::uint8_t>(a));
        for (unsigned b = a + 1; b < alphabet; ++b) {
            cycle.push_back(static_cast<std::uint8_t>(a));
            cycle.push_back(static_cast<std::uint8_t>(b));
        }
    }
    Bytes out;
    out.reserve(n);
    while (out.size() < n) out.insert(out.end(), cycle.begin(), cycle.begin() + std::min(cycle.size(), n - out.size()));
    return out;
}

Bytes shared_prefix_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 4);
    std::uint32_t counter = rng();
    while (out.size() < n) {
        out.push_back('Q');
        out.push_back('Z');
        // The product wraps modulo 2^32. The bytes are taken from bits 16 to 31, as the low bits
        // of such a generator repeat after a short period.
        counter = counter * 1103515245u + 12345u;
        out.push_back(static_cast<std::uint8_t>(counter >> 16));
        // About a third of the strings get a fourth byte, so the prefix does not recur at a fixed
        // distance.
        if (rng() % 3 == 0) out.push_back(static_cast<std::uint8_t>(counter >> 24));
    }
    out.resize(n);
    return out;
}

// A record has 33 bytes: a little-endian counter (4), a name (20), a small value (1), zeros (7)
// and a random byte (1). The name changes in about one record of eight, so neighbours often share
// it.
Bytes record_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 64);
    std::uint32_t id = 0;
    Bytes name = text_bytes(20, seed);
    while (out.size() < n) {
        ++id;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
        if (rng() % 8 == 0) name = text_bytes(20, rng());
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(static_cast<std::uint8_t>(rng() % 3));
        out.insert(out.end(), 7, 0);
        out.push_back(static_cast<std::uint8_t>(rng()));
    }
    out.resize(n);
    return out;
}

// The pattern's phase runs on across a break: with period 3 and gap 4 the first stretch ends on
// pattern byte 0 and the next starts on byte 1. period must be at least 1, since the phase is
// taken modulo it.
Bytes periodic_fill_bytes(std::size_t n, std::uint32_t seed, std::size_t period, std::size_t gap, std::size_t jitter,
                          bool same_break) {
    std::mt19937 rng(seed);
    Bytes pattern(period);
    for (auto& b : pattern) b = static_cast<std::uint8_t>(rng());
    const auto fixed_break = static_cast<std::uint8_t>(rng());
    Bytes out;
    out.reserve(n + gap + jitter + 1);
    std::size_t phase = 0;
    while (out.size() < n) {
        // Without jitter nothing is drawn here, so the random sequence then serves only the
        // pattern and the breaks.
        const std::size_t stretch = gap + (jitter != 0 ? rng() % (jitter + 1) : 0);
        for (std::size_t i = 0; i < stretch; ++i) {
            out.push_back(pattern[phase]);
            phase = (phase + 1) % period;
        }
        out.push_back(same_break ? fixed_break : static_cast<std::uint8_t>(rng()));
    }
    out.resize(n);
    return out;
}

Bytes mixed_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 70000);
    while (out.size() < n) {
        std::size_t piece = 16 + rng() % 3000;
        Bytes add;
        switch (rng() % 7) {
            case 0: add = random_bytes(piece, rng()); break;
            case 1: add = text_bytes(piece, rng()); break;
            case 2: add = run_bytes(piece, rng(), 1 + rng() % 300); break;
            case 3: add = shared_prefix_bytes(piece, rng()); break;
            case 4: add = record_bytes(piece, rng()); break;
            // Values 5 and 6 both land here, so about two pieces in seven are copies.
            default:
                if (out.size() > 64) {
                    // A copy from up to 40000 bytes back, maybe slightly changed.
                    std::size_t back = 1 + rng() % std::min<std::size_t>(out.size(), 40000);
                    std::size_t from = out.size() - back;
                    // The copy stops at the present end of out: with 100 bytes there, back 30 and
                    // piece 50, it takes the 30 bytes from 70 on.
                    std::size_t len = std::min<std::size_t>(piece, out.size() - from);
                    // The copy goes through add because inserting a range of out into itself is
                    // not allowed.
                    add.assign(out.begin() + static_cast<std::ptrdiff_t>(from),
                               out.begin() + static_cast<std::ptrdiff_t>(from + len));
                    // Half of the copies get one byte changed in a single bit, which splits a long
                    // match in two.
                    if (!add.empty() && rng() % 2) add[rng() % add.size()] ^= 0x20;
                } else {
                    add = text_bytes(piece, rng());
                }
        }
        out.insert(out.end(), add.begin(), add.end());
    }
    out.resize(n);
    return out;
}

std::vector<CorpusEntry> pack_corpus() {
    std::vector<CorpusEntry> c;
    c.push_back({"tiny", Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'c', 'a', 'b', 'a', 'b',
                               'a', 'b', 'a', 'b', 'x', 'a', 'a', 'a'}});
    c.push_back({"random_5k", random_bytes(5000, 1)});
    c.push_back({"random_100k", random_bytes(100000, 2)});
    c.push_back({"text_200k", text_bytes(200000, 3)});
    c.push_back({"short_runs", run_bytes(150000, 4, 6)});
    c.push_back({"long_runs", run_bytes(300000, 5, 20000)});
    c.push_back({"one_value_70k", Bytes(70000, 0x55)});
    // 140000 bytes hold the 65536-byte cycle twice and the start of a third.
    c.push_back({"distinct_pairs", distinct_pairs(140000)});
    c.push_back({"shared_prefix", shared_prefix_bytes(200000, 6)});
    c.push_back({"records", record_bytes(200000, 7)});
    c.push_back({"mixed_1m", mixed_bytes(1000000, 8)});
    // More than 255 chunks.
    c.push_back({"mixed_3_2m", mixed_bytes(3200000, 9)});
    return c;
}

// The finder is handed over as a factory, and items is the stream between scanning and coding. The
// input length is cut to 32 bits, so it must fit them.
MemoryPackResult pack_memory_reference(const Bytes& input, const PackParams& params, std::uint32_t limit) {
    MemoryStream source(input);
    MemoryStream dest;
    MemoryStream items;
    PackResult r = pack_block_with(source, dest, items, static_cast<std::uint32_t>(input.size()), limit,
                                   params, make_reference_match_finder);
    MemoryPackResult out;
    out.block = dest.contents();
    out.packed_size = r.packed_size;
    out.leeway = r.leeway;
    return out;
}

// Without an explicit limit the input's own length serves as the limit.
MemoryPackResult pack_memory_reference(const Bytes& input, const PackParams& params) {
    return pack_memory_reference(input, params, static_cast<std::uint32_t>(input.size()));
}

}  // namespace vel::test
