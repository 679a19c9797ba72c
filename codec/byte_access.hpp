// Reads of bytes in memory for the codec's inner loops: little-endian words
// for the bit readers and checksums; for the match finders words as loaded
// from memory, the length of a common prefix, of a repetition counted
// backwards, hashing and prefetching.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vel {

// Eight bytes, the first one lowest.
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    }
    return v;
}

// Four bytes, the first in the low bits.
inline std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether each of the eight bytes from p differs from the byte after it
// (p[8] included): no byte of their exclusive or is zero, by the word test
// that is exact for whether any byte is.
inline bool each_differs_from_next(const std::uint8_t* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const std::uint64_t x = load64(p) ^ load64(p + 1);
    return ((x - kOnes) & ~x & kHighs) == 0;
}

// The first n bytes (n below 8) of a word as loaded from memory.
inline std::uint64_t first_bytes(std::uint64_t w, std::uint32_t n) {
    if constexpr (std::endian::native == std::endian::little)
        return w & ((std::uint64_t{1} << (8 * n)) - 1);
    else
        return w & ~(~std::uint64_t{0} >> (8 * n));
}

// Number of equal bytes before the first difference of two words as loaded
// from memory (x, their exclusive or, is not 0).
inline std::uint32_t first_difference(std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::uint32_t>(std::countr_zero(x)) / 8;
    else
        return static_cast<std::uint32_t>(std::countl_zero(x)) / 8;
}

// Number of equal bytes at the end of two words as loaded from memory
// (x, their exclusive or, is not 0).
inline std::uint32_t last_difference(std::uint64_t x) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::uint32_t>(std::countl_zero(x)) / 8;
    else
        return static_cast<std::uint32_t>(std::countr_zero(x)) / 8;
}

// Number of equal bytes at a and b, at most max.
inline std::uint32_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t max) {
    std::uint32_t n = 0;
    while (n + 8 <= max) {
        const std::uint64_t x = load64(a + n) ^ load64(b + n);
        if (x != 0) return n + first_difference(x);
        n += 8;
    }
    while (n < max && a[n] == b[n]) ++n;
    return n;
}

// How many of the bytes just before p, at most max, each equal the byte d
// after it (counted from p - 1 down).
inline std::uint32_t repeats_before(const std::uint8_t* p, std::uint32_t d, std::uint32_t max) {
    std::uint32_t n = 0;
    while (n + 8 <= max) {
        const std::uint64_t x = load64(p - n - 8) ^ load64(p - n - 8 + d);
        if (x != 0) return n + last_difference(x);
        n += 8;
    }
    const auto back = [](std::uint32_t i) { return -static_cast<std::ptrdiff_t>(i) - 1; };
    while (n < max && p[back(n)] == p[back(n) + static_cast<std::ptrdiff_t>(d)]) ++n;
    return n;
}

// Fetches the line at p ahead of its use. As for reading: every line the
// finders fetch ahead is read before anything is written to it, and a fetch
// for writing made packing 6-17% slower on the processors measured. Always
// inline: a call left standing is taken for one without effect (the
// builtin only reads), and dropped with its fetch.
[[gnu::always_inline]] inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 0);
#else
    (void)p;
#endif
}

// One step of a 64-bit multiplicative hash over words.
inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
}

}  // namespace vel
