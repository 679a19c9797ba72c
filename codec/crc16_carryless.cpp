// CRC-16 by carry-less multiplication, for x86-64 processors that have it.
//
// The bytes are taken sixteen at a time as 128-bit numbers, the first byte
// lowest. In this bit order a bit stands for a higher power of x the lower it
// lies, as in the CRC register itself, and a carry-less product of two such
// numbers is the polynomial product times x. Folding a 128-bit piece A over
// the next d*128 bits is A(x) * x^(d*128) mod P: its first half H (the low
// quadword) is multiplied by x^(d*128+64-1) mod P and its second half L by
// x^(d*128-1) mod P (the -1 undoes the product's extra x), and the two
// products are added to the piece d places on. Four pieces run side by side;
// at the end they fold into one, and the 16 bytes that hold it are worth as
// much to the CRC as everything before them: the table finishes from there.
// A start value is the same as those two bytes added to the first two bytes.
#include "codec/crc16.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace vel {

namespace {

constexpr std::uint32_t kPoly = 0x18005;  // x^16 + x^15 + x^2 + 1

// x^n mod P, as a polynomial with x^k at bit k.
constexpr std::uint32_t x_power_mod(unsigned n) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= kPoly;
    }
    return r;
}

// A polynomial of degree below 64 in the folding's bit order: x^k at bit 63-k.
constexpr std::uint64_t reflected(std::uint32_t poly) {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < 17; ++k)
        if (poly >> k & 1) v |= std::uint64_t{1} << (63 - k);
    return v;
}

constexpr std::uint64_t kFold128High = reflected(x_power_mod(128 + 64 - 1));
constexpr std::uint64_t kFold128Low = reflected(x_power_mod(128 - 1));
constexpr std::uint64_t kFold512High = reflected(x_power_mod(512 + 64 - 1));
constexpr std::uint64_t kFold512Low = reflected(x_power_mod(512 - 1));

[[gnu::target("pclmul,sse2")]] inline __m128i fold(__m128i a, __m128i k, __m128i next) {
    const __m128i h = _mm_clmulepi64_si128(a, k, 0x00);
    const __m128i l = _mm_clmulepi64_si128(a, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(h, l), next);
}

[[gnu::target("pclmul,sse2")]] inline __m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

bool crc16_carryless_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    }();
    return available;
}

[[gnu::target("pclmul,sse2")]] std::uint16_t crc16_carryless(const std::uint8_t* p, std::size_t count,
                                                              std::uint16_t start) {
    if (count < 64) return crc16_by_tables(p, count, start);
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Low), static_cast<long long>(kFold512High));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Low), static_cast<long long>(kFold128High));
    __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(start));
    __m128i x1 = load16(p + 16);
    __m128i x2 = load16(p + 32);
    __m128i x3 = load16(p + 48);
    p += 64;
    count -= 64;
    while (count >= 64) {
        x0 = fold(x0, k512, load16(p));
        x1 = fold(x1, k512, load16(p + 16));
        x2 = fold(x2, k512, load16(p + 32));
        x3 = fold(x3, k512, load16(p + 48));
        p += 64;
        count -= 64;
    }
    __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
    while (count >= 16) {
        x = fold(x, k128, load16(p));
        p += 16;
        count -= 16;
    }
    alignas(16) std::uint8_t folded[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(folded), x);
    return crc16_by_tables(p, count, crc16_by_tables(folded, 16, 0));
}

}  // namespace vel

#else

namespace vel {

bool crc16_carryless_available() { return false; }

std::uint16_t crc16_carryless(const std::uint8_t* p, std::size_t count, std::uint16_t start) {
    return crc16_by_tables(p, count, start);
}

}  // namespace vel

#endif
