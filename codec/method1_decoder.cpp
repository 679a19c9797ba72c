#include "codec/method1_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "codec/byte_access.hpp"
#include "codec/huffman_codes.hpp"
#include "codec/match_copy.hpp"
#include "codec/packed_format.hpp"

// The bit sequence of a method-1 stream is its bit words, low byte first and
// bit 0 first, with the raw literal bytes of a run standing between the word
// that was open when the run began and the next one. Between two literal runs
// the words are contiguous, so the reader loads them several at a time into a
// 64-bit register; at a literal run it steps back to its read position (behind
// the last word it has taken a bit from), keeps the unused bits of that word,
// takes the run's bytes and goes on loading words behind them. That is the
// same sequence of bits as a reader that holds one word and looks ahead at the
// next.
//
// A class code is found by one look-up of the register's low bits in a table
// of up to 1024 entries; codes longer than the table's index, bit patterns
// that no code matches, and code tables whose lengths over-fill the code
// space are resolved by going through the 16 entries in index order, the
// first entry whose code agrees being the class.

namespace vel {

namespace {

struct DecodeTable {
    static constexpr unsigned kFastBits = 10;
    // Per bit pattern: code length (bits 0-4), extra bits (5-9) and the
    // value's base (16-31); 0 sends the look-up through the entries.
    std::uint32_t fast[1u << kFastBits];
    std::uint32_t mask;
    std::uint8_t length[16];
    std::uint16_t code[16];  // held bit-reversed, first bit in bit 0
};

// Value class c stands for c itself when below 2, else for 2^(c-1) plus
// c-1 further bits.
inline std::uint32_t make_entry(unsigned cls, unsigned len) {
    std::uint32_t extra = cls < 2 ? 0 : cls - 1;
    std::uint32_t base = cls < 2 ? cls : 1u << (cls - 1);
    return len | extra << 5 | base << 16;
}

// The codes of the table's lengths, then the look-up table where the codes
// form a prefix code.
void assign_table_codes(DecodeTable& t) {
    canonical_codes(
        16, [&t](int i) { return t.length[i]; },
        [&t](int i, std::uint32_t code) { t.code[i] = static_cast<std::uint16_t>(code); });
    std::uint64_t space = 0;
    unsigned longest = 0;
    for (unsigned len : t.length) {
        if (len == 0) continue;
        space += std::uint64_t{1} << (32 - len);
        longest = std::max(longest, len);
    }
    // Lengths that over-fill the code space give codes that clash; only
    // the look-up in index order decides between them.
    bool prefix_code = space <= (std::uint64_t{1} << 32);
    unsigned bits = prefix_code ? std::min(longest, DecodeTable::kFastBits) : 0;
    t.mask = (1u << bits) - 1;
    std::fill(t.fast, t.fast + (std::size_t{1} << bits), 0u);
    if (!prefix_code) return;
    for (unsigned i = 0; i < 16; ++i) {
        unsigned len = t.length[i];
        if (len == 0 || len > bits) continue;
        std::uint32_t e = make_entry(i, len);
        for (std::uint32_t j = t.code[i]; j <= t.mask; j += 1u << len) t.fast[j] = e;
    }
}

// The look-up through the entries in index order; 0 when none agrees.
std::uint32_t scan_table(const DecodeTable& t, std::uint64_t bits) {
    for (unsigned i = 0; i < 16; ++i) {
        unsigned len = t.length[i];
        if (len != 0 && (bits & ((1u << len) - 1)) == t.code[i]) return make_entry(i, len);
    }
    return 0;
}

// Reads on into the buffer; false when the stream has nothing more (the
// reader is then well past the bytes it may look at).
bool refill_slow(UnpackState& st, const std::uint8_t*& ip, const std::uint8_t*& in_end) {
    if (st.exhausted()) return false;
    ip = st.refill_input(ip);
    in_end = st.in_end;
    return in_end - ip >= 8;
}

// A literal run that does not fit the buffers as they stand.
void copy_literals_slow(UnpackState& st, const std::uint8_t*& src, std::uint8_t*& op, std::uint32_t r,
                        std::uint8_t mask) {
    while (r != 0) {
        if (src >= st.real_end) src = st.refill_input(src);
        if (op == st.out_limit()) op = st.flush_output(op);
        std::size_t n = std::min<std::size_t>({r, static_cast<std::size_t>(st.real_end - src),
                                               static_cast<std::size_t>(st.out_limit() - op)});
        for (std::size_t i = 0; i < n; ++i) op[i] = static_cast<std::uint8_t>(src[i] ^ mask);
        src += n;
        op += n;
        r -= static_cast<std::uint32_t>(n);
    }
}

}  // namespace

// The register refill: whole words while there is room, read ahead of need.
#define M1_REFILL()                                                        \
    do {                                                                   \
        if (in_end - ip < 8 && !refill_slow(st, ip, in_end)) goto damaged; \
        bb |= load_le64(ip) << nb;                                         \
        unsigned words_ = (63 - nb) >> 4;                                  \
        ip += 2 * words_;                                                  \
        nb += 16 * words_;                                                 \
    } while (0)

#define M1_BITS(out, n)                                         \
    do {                                                        \
        M1_REFILL();                                            \
        (out) = static_cast<unsigned>(bb & ((1u << (n)) - 1));  \
        bb >>= (n);                                             \
        nb -= (n);                                              \
    } while (0)

// One value: its class code, then the class's extra bits.
#define M1_DECODE(table, out)                                                  \
    do {                                                                       \
        M1_REFILL();                                                           \
        std::uint32_t e_ = (table).fast[bb & (table).mask];                    \
        if (e_ == 0 && (e_ = scan_table((table), bb)) == 0) goto damaged;      \
        unsigned len_ = e_ & 31;                                               \
        unsigned extra_ = (e_ >> 5) & 31;                                      \
        (out) = (e_ >> 16) + static_cast<std::uint32_t>((bb >> len_) & ((1u << extra_) - 1)); \
        bb >>= len_ + extra_;                                                  \
        nb -= len_ + extra_;                                                   \
    } while (0)

int unpack_method1(UnpackState& st) {
    DecodeTable tables[3];  // run lengths, distances, lengths
    std::uint64_t bb = st.bits1;
    unsigned nb = st.count1;
    const std::uint8_t* ip = st.ip;
    const std::uint8_t* in_end = st.in_end;
    std::uint8_t* op = st.op;
    std::uint8_t* const out_limit = st.out_limit();
    std::uint32_t left = st.left;
    const std::uint32_t total = st.unpacked_length;
    std::uint16_t key = st.key;
    int status = ST_OK;

    // The unpacked length is tested only here, before each chunk.
    while (left != 0) {
        for (DecodeTable& t : tables) {
            unsigned n;
            M1_BITS(n, 5);
            n = std::min(n, 16u);
            std::memset(t.length, 0, sizeof t.length);
            for (unsigned i = 0; i < n; ++i) {
                unsigned len;
                M1_BITS(len, 4);
                t.length[i] = static_cast<std::uint8_t>(len);
            }
            assign_table_codes(t);
        }
        unsigned items;
        M1_BITS(items, 16);

        for (unsigned item = 1; item <= items; ++item) {
            std::uint32_t r;
            M1_DECODE(tables[0], r);
            {
                // The run's bytes stand behind the last word a bit was taken
                // from; its unused bits stay, and loading goes on behind the
                // run. A run of 0 takes nothing: stepping back and loading the
                // same words again changes nothing, and costs less than a
                // guess between the two.
                const std::uint8_t* src = UnpackState::m1_read_position(ip, nb);
                if (r > left || (st.stream_offset(src) + r > st.packed_length && r != 0)) goto damaged;
                left -= r;
                std::uint8_t mask = static_cast<std::uint8_t>(key);
                if (r <= static_cast<std::size_t>(st.real_end - src) &&
                    r <= static_cast<std::size_t>(out_limit - op)) {
                    // Both buffers have room behind them for 16 bytes.
                    if (mask != 0) {
                        for (std::uint32_t i = 0; i < r; ++i) op[i] = static_cast<std::uint8_t>(src[i] ^ mask);
                    } else if (r <= 16) {
                        std::memcpy(op, src, 16);
                    } else {
                        std::memcpy(op, src, r);
                    }
                    op += r;
                    src += r;
                } else {
                    copy_literals_slow(st, src, op, r, mask);
                    in_end = st.in_end;
                }
                // Turned once after a run of at least one byte.
                unsigned turn = r != 0;
                key = static_cast<std::uint16_t>(key >> turn | static_cast<unsigned>(key) << (16 - turn));
                ip = src;
                bb &= (std::uint64_t{1} << (nb & 15)) - 1;
                nb &= 15;
            }
            if (item == items) break;  // the chunk's last item has no match

            std::uint32_t d, m;
            M1_DECODE(tables[1], d);
            M1_DECODE(tables[2], m);
            d += 1;
            m += 2;
            // Nothing may come from before the block's own output, nor
            // run past the unpacked length.
            if (m > left || d > total - left) goto damaged;
            left -= m;
            if (m <= static_cast<std::size_t>(out_limit - op)) {
                // The buffer has room behind it for the copy's overrun.
                copy_match(op, d, m);
                op += m;
            } else {
                op = st.copy_match_slow(op, d, m);
            }
        }
    }
    // The bits taken must lie inside the stream: past it the reader may only
    // look, never take.
    if (st.m1_within_stream(ip, nb)) goto done;

damaged:
    st.damaged = true;
    status = ST_UNPACKED_CRC;
done:
    st.bits1 = bb;
    st.count1 = nb;
    st.ip = ip;
    st.left = left;
    st.key = key;
    st.finish_output(op);
    return status;
}

#undef M1_DECODE
#undef M1_BITS
#undef M1_REFILL

}  // namespace vel
