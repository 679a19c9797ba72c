#include "codec/method2_decoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/match_copy.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"

// Every method-2 code is decided bit by bit from bit bytes, with the raw bytes
// behind the bit byte that was open when they were sent. A code's leading
// bits (up to its first raw byte) run from the open bit byte into the bytes
// at the read position, which are the next bit bytes for as long as no raw
// byte is taken; so one look-up of the next 11 bits decides a code with its
// length and, for lengths 2 to 8, its distance high part. The zero bits at
// the top of a bit byte are single literals whose bytes follow one another,
// so they are taken together.
//
// While the input buffer holds enough of the stream, the decoder runs in
// batches of rounds (single literals, then one code) that can neither run
// out of input, nor out of output room, nor past the unpacked length, so
// that a round tests nothing but the stream's own sense. The last bytes of
// the stream go through the state's checked readers, bit by bit as the rules
// are written.

namespace vel {

namespace {

// A code's leading part: the bits it takes, its kind, the match length (or
// the literal-run count) and the distance high part. A match of length 2
// reads as one whose high part is 0. Bits that begin with 0 are no code but
// a single literal of the next bit byte: they read as nothing (k_none, no
// bits, no raw byte, a match of length 0), so that a bit byte used up by its
// single literals needs no test of its own. A match takes one raw byte, as
// many as its kind says.
enum Kind : std::uint8_t { k_none = 0, k_match = 1, k_run = 2, k_long = 3 };
struct Lead {
    std::uint8_t taken;
    std::uint8_t kind;
    std::uint8_t len;  // the literal-run count for k_run
    std::uint8_t high;
};

// The distance high part at the top of an n-bit pattern, and the bits it took.
unsigned high_part(unsigned w, unsigned n, unsigned& taken) {
    unsigned at = 0;
    auto bit = [&] { return (w >> (n - 1 - at++)) & 1; };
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
    taken = at;
    return h;
}

struct CodeTables {
    Lead lead[2048];  // by the next 11 bits
    std::uint8_t high[64];     // by the next 6 bits: high part (4-7) and bits taken (0-3)
    CodeTables() {
        for (unsigned w = 0; w < 1024; ++w) lead[w] = Lead{0, k_none, 0, 0};
        for (unsigned w = 1024; w < 2048; ++w) {
            unsigned at = 0;
            auto bit = [&] { return (w >> (10 - at++)) & 1; };
            bit();  // the leading 1
            std::uint32_t kind, len = 0, h = 0, count = 0;
            if (!bit()) {
                len = 4 + bit();
                if (bit()) len = (len - 1) * 2 + bit();
                if (len == 9) {
                    kind = k_run;
                    for (int i = 0; i < 4; ++i) count = count << 1 | bit();
                    count = 12 + 4 * count;
                } else {
                    kind = k_match;
                }
            } else if (!bit()) {
                kind = k_match;
                len = 2;
            } else if (!bit()) {
                kind = k_match;
                len = 3;
            } else {
                kind = k_long;
            }
            if (kind == k_match && len != 2) {
                // Lengths 3 to 8 take at most 5 bits, their high part at most 6.
                unsigned taken;
                h = high_part((w << at) & 0x7FF, 11, taken);
                at += taken;
            }
            lead[w] = Lead{static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(kind),
                           static_cast<std::uint8_t>(kind == k_run ? count : len), static_cast<std::uint8_t>(h)};
        }
        for (unsigned w = 0; w < 64; ++w) {
            unsigned taken;
            unsigned h = high_part(w, 6, taken);
            high[w] = static_cast<std::uint8_t>(h << 4 | taken);
        }
    }
};

const CodeTables& code_tables() {
    static const CodeTables tables;
    return tables;
}

// The end of the stream's bytes that the unchecked rounds may run up to.
inline const std::uint8_t* fast_end(const UnpackState& st) { return st.exhausted() ? st.real_end : st.in_end; }

// The bits of the open bit byte, top-aligned, from the state's form (a marker
// bit behind them) and back.
inline void split_bits(std::uint32_t marked, std::uint32_t& cur, unsigned& cnt) {
    cnt = 31 - static_cast<unsigned>(std::countr_zero(marked));
    cur = marked & ~(0xFFFFFFFFu >> cnt);
}
inline std::uint32_t join_bits(std::uint32_t cur, unsigned cnt) { return cur | 0x80000000u >> cnt; }

// The unchecked decoder's state, kept in registers.
struct FastReader {
    const std::uint8_t* ip;
    std::uint32_t cur;  // the open bit byte's bits not yet taken, top-aligned, zeros below
    unsigned cnt;       // how many there are
    std::uint8_t* op;
    std::uint16_t key;
};

// The most one round takes from the input (a bit byte, 8 single literals, a
// literal run of 72 with its two bit bytes, and the two bytes looked at
// ahead) and puts out (8 single literals and the longest match).
constexpr std::ptrdiff_t kRoundIn = 88;
constexpr std::ptrdiff_t kRoundOut = 8 + 263;
// Room behind the output for a round and the copies' overrun.
constexpr std::ptrdiff_t kOutMargin = kRoundOut + 32;

// The farthest a method-2 match reaches back.
constexpr std::uint32_t kMaxDistance = 4096;

// One round: the single literals at the top of the bit byte, then, when the
// bit byte still holds a bit (a 1), one code. Counted rounds keep left and
// stop at it; uncounted rounds run where the caller made sure that no round
// can reach the unpacked length. A match may copy from lowest on; once the
// block has put out kMaxDistance bytes no match can reach before its start,
// and Near is false. Keyed is whether the key state is not 0 (it never
// becomes 0 nor leaves 0). False for a damaged stream.
template <bool Counted, bool Near, bool Keyed>
[[gnu::always_inline]] inline bool decode_round(FastReader& r, std::uint32_t& left, const std::uint8_t* lowest,
                                                const CodeTables& tables) {
    // An empty bit byte is replaced by the byte at the read position.
    unsigned empty = r.cnt == 0;
    r.cur |= static_cast<std::uint32_t>(*r.ip) << 24 & (0u - empty);
    r.ip += empty;
    r.cnt += 8 * empty;

    // Bits 0 at the top: single literals, each turning the key once.
    unsigned singles = static_cast<unsigned>(std::countl_zero(r.cur | 0x80000000u >> r.cnt));
    if constexpr (Counted) {
        if (singles > left) singles = left;
    }
    if constexpr (!Keyed) {
        std::memcpy(r.op, r.ip, 8);
    } else {
        for (unsigned i = 0; i < singles; ++i) {
            r.op[i] = static_cast<std::uint8_t>(r.ip[i] ^ r.key);
            r.key = rotate_key(r.key);
        }
    }
    r.cur <<= singles;
    r.cnt -= singles;
    r.ip += singles;
    r.op += singles;
    if constexpr (Counted) {
        left -= singles;
        if (left == 0) return true;
    }
    if constexpr (Counted || Near) {
        if (r.cnt == 0) return true;
    }

    // The table decides the code's leading part, taken from the open bit
    // byte and the bytes at the read position. In the bulk loop the open
    // bit byte may be used up (n = 0): the code then lies in the next bit
    // byte, and one that begins with a single literal reads as nothing.
    auto window = [&r] {
        return r.cur | load_long_be(r.ip) >> r.cnt;
    };
    auto take = [&r](std::uint32_t win, unsigned n) {
        unsigned loaded = (n + 7 - r.cnt) >> 3;
        r.ip += loaded;
        r.cnt = r.cnt + 8 * loaded - n;
        r.cur = (win << n) & ~(0xFFFFFFFFu >> r.cnt);
    };
    std::uint32_t win = window();
    const Lead e = tables.lead[win >> 21];
    take(win, e.taken);
    unsigned len = e.len;
    unsigned dist;
    if (e.kind <= k_match) [[likely]] {
        // A match, or nothing when the bit byte was used up (bits 0 from
        // the byte behind it; only where no distance can reach too far).
        dist = e.high * 256u + *r.ip + 1;
        r.ip += e.kind;
    } else if (e.kind == k_long) {
        unsigned lb = *r.ip++;
        if (lb == 0) {
            // A chunk end between chunks, and its bit.
            if (r.cnt == 0) {
                r.cur = static_cast<std::uint32_t>(*r.ip++) << 24;
                r.cnt = 8;
            }
            r.cur <<= 1;
            --r.cnt;
            return true;
        }
        len = lb + 8;
        win = window();
        unsigned hb = tables.high[win >> 26];
        take(win, hb & 15u);
        dist = (hb >> 4) * 256 + *r.ip++ + 1;
    } else {
        unsigned count = e.len;
        if constexpr (Counted) {
            if (count > left) return false;
            left -= count;
        }
        if constexpr (!Keyed) {
            std::memcpy(r.op, r.ip, count);
        } else {
            std::uint8_t mask = static_cast<std::uint8_t>(r.key);
            for (unsigned i = 0; i < count; ++i) r.op[i] = static_cast<std::uint8_t>(r.ip[i] ^ mask);
            r.key = rotate_key(r.key);
        }
        r.ip += count;
        r.op += count;
        return true;
    }
    // Nothing may come from before the block's own output, nor run past the
    // unpacked length.
    if constexpr (Counted) {
        if (len > left) return false;
        left -= len;
    }
    if constexpr (Near) {
        if (r.op - dist < lowest) return false;
    }
    copy_match(r.op, dist, len);
    r.op += len;
    return true;
}

}  // namespace

unsigned read_length_m2(UnpackState& st) {
    unsigned len = 4 + st.get_bits_m2(1);
    if (st.get_bits_m2(1)) len = (len - 1) * 2 + st.get_bits_m2(1);
    return len;
}

unsigned read_distance_m2(UnpackState& st) {
    unsigned h = 0;
    if (st.get_bits_m2(1)) {
        unsigned a = st.get_bits_m2(1);
        if (st.get_bits_m2(1)) {
            h = 4 + 2 * a + st.get_bits_m2(1);
            if (!st.get_bits_m2(1)) h = 2 * h + st.get_bits_m2(1);
        } else {
            h = a ? 1 : 2 + st.get_bits_m2(1);
        }
    }
    return h * 256 + st.get_packed_byte() + 1;
}

int unpack_method2(UnpackState& st) {
    const CodeTables& tables = code_tables();
    FastReader r;
    r.ip = st.ip;
    split_bits(st.bits2, r.cur, r.cnt);
    r.op = st.op;
    r.key = st.key;
    std::uint8_t* const out_limit = st.out_limit();
    std::uint32_t left = st.left;
    const std::uint32_t total = st.unpacked_length;
    const std::uint8_t* end = fast_end(st);

    // ---- the bulk of the stream, unchecked ----
    while (left != 0) {
        if (end - r.ip < kRoundIn) {
            if (st.exhausted()) break;
            r.ip = st.refill_input(r.ip);
            end = fast_end(st);
            continue;
        }
        if (out_limit - r.op < kOutMargin) r.op = st.flush_output(r.op);
        // Matches may reach back to the block's first byte, or as far as the
        // history goes.
        const std::uint8_t* lowest = r.op - std::min<std::uint32_t>(total - left, UnpackState::kHistory);
        std::size_t rounds = std::min(static_cast<std::size_t>(end - r.ip) / kRoundIn,
                                      static_cast<std::size_t>(left / kRoundOut));
        const bool near = total - left < kMaxDistance;
        const bool keyed = r.key != 0;
        if (rounds == 0) {
            // Near the unpacked length: every byte is counted.
            bool good = keyed ? decode_round<true, true, true>(r, left, lowest, tables)
                              : decode_round<true, true, false>(r, left, lowest, tables);
            if (!good) goto damaged;
            continue;
        }
        std::uint8_t* const batch_start = r.op;
        // The batch stops where a round might run out of input, out of
        // output room, or past the unpacked length.
        const std::uint8_t* const ip_stop = r.ip + (rounds - 1) * kRoundIn;
        std::uint8_t* const op_stop =
            std::min(out_limit - kOutMargin, r.op + (rounds - 1) * static_cast<std::size_t>(kRoundOut));
        std::uint32_t unused = 0;
        bool good = true;
        if (near) {
            // Only the block's first bytes: one round at a time, with the
            // reach of every match checked.
            good = keyed ? decode_round<false, true, true>(r, unused, lowest, tables)
                         : decode_round<false, true, false>(r, unused, lowest, tables);
        } else if (keyed) {
            do {
                decode_round<false, false, true>(r, unused, lowest, tables);
            } while (r.ip <= ip_stop && r.op <= op_stop);
        } else {
            do {
                decode_round<false, false, false>(r, unused, lowest, tables);
            } while (r.ip <= ip_stop && r.op <= op_stop);
        }
        left -= static_cast<std::uint32_t>(r.op - batch_start);
        if (!good) goto damaged;
    }

    // ---- the last bytes of the stream, every byte checked ----
    st.ip = r.ip;
    st.bits2 = join_bits(r.cur, r.cnt);
    st.op = r.op;
    st.key = r.key;
    while (left != 0) {
        unsigned len, dist;
        if (st.get_bits_m2(1) == 0) {
            std::uint8_t v = st.get_packed_byte();
            if (st.damaged) break;
            st.put_unpacked_byte(static_cast<std::uint8_t>(v ^ st.key));
            st.key = rotate_key(st.key);
            --left;
            continue;
        }
        if (st.get_bits_m2(1) == 0) {
            len = read_length_m2(st);
            if (len == 9) {
                unsigned count = 12 + 4 * st.get_bits_m2(4);
                if (st.damaged || count > left) break;
                std::uint8_t mask = static_cast<std::uint8_t>(st.key);
                for (unsigned i = 0; i < count; ++i) {
                    std::uint8_t v = st.get_packed_byte();
                    if (st.damaged) break;
                    st.put_unpacked_byte(static_cast<std::uint8_t>(v ^ mask));
                }
                if (st.damaged) break;
                st.key = rotate_key(st.key);
                left -= count;
                continue;
            }
            dist = read_distance_m2(st);
        } else if (st.get_bits_m2(1) == 0) {
            len = 2;
            dist = st.get_packed_byte() + 1u;
        } else if (st.get_bits_m2(1) == 0) {
            len = 3;
            dist = read_distance_m2(st);
        } else {
            unsigned lb = st.get_packed_byte();
            if (lb == 0) {
                st.get_bits_m2(1);
                if (st.damaged) break;
                continue;
            }
            len = lb + 8;
            dist = read_distance_m2(st);
        }
        if (st.damaged || len > left || dist > total - left) break;
        st.op = st.copy_match_slow(st.op, dist, len);
        left -= len;
    }
    st.left = left;
    if (left != 0) st.damaged = true;
    st.finish_output(st.op);
    return st.damaged ? ST_UNPACKED_CRC : ST_OK;

damaged:
    st.ip = r.ip;
    st.bits2 = join_bits(r.cur, r.cnt);
    st.key = r.key;
    st.left = left;
    st.damaged = true;
    st.finish_output(r.op);
    return ST_UNPACKED_CRC;
}

}  // namespace vel
