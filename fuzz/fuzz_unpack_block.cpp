// Arbitrary bytes through unpack_block. The first byte chooses the run:
//   bits 0-1  method of the block's header (0 stored, 1, 2, 3)
//   bit 2     a key is given
//   bit 3     the key is stored in the stream (the executable types)
//   bit 4     a stored key stands in for a missing one (the verify command)
//   bit 5     unused
//   bits 6-7  3: the rest is the block as it stands; otherwise a header is
//             built around it with a packed CRC that agrees, so that the
//             decoders see the stream: bytes 1-2 key, 3-5 unpacked length
//             (up to 128 KB), 6-7 unpacked CRC, then the stream.
// Every block is unpacked twice, once with other bytes behind it: nothing
// beyond the block may change the result. A plain decoder, written step by
// step as the format describes its reader (one bit word or bit byte at a
// time, the look-ahead word, the code entries gone through in index order),
// must reach the same status, and the same bytes when the stream is sound.
// The checks abort on any breach.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "codec/block_unpacker.hpp"
#include "codec/crc16.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vel::fuzz;

struct Outcome {
    bool fatal = false;
    vel::UnpackResult result{};
    Bytes output;
    std::uint64_t source_pos = 0;
};

Outcome run(const Bytes& input, const vel::UnpackParams& params) {
    Outcome o;
    vel::MemoryStream source(input);
    vel::MemoryStream dest;
    try {
        o.result = vel::unpack_block(source, dest, params);
    } catch (const vel::FatalError&) {
        o.fatal = true;
        return o;
    }
    o.output = dest.contents();
    o.source_pos = source.tell();
    return o;
}

std::uint32_t be(const Bytes& b, std::size_t at, int n) { return get_be(b.data() + at, n); }

// ---- the plain decoder ----------------------------------------------------------

struct Plain {
    const Bytes& s;  // the packed stream
    std::uint32_t left;
    Bytes out;
    bool damaged = false;
    std::size_t pos = 0;  // read position
    std::uint16_t key = 0;
    // Method 1: container and count; the end of the bytes bits were taken from.
    std::uint32_t container = 0;
    int count = 0;
    std::size_t word_at = 0;
    std::size_t taken_end = 0;
    // Method 2: bit byte and count.
    std::uint32_t bit_byte = 0;
    int bits = 0;

    std::uint8_t at(std::size_t i) const { return i < s.size() ? s[i] : 0; }  // zeros past the end
    std::uint8_t raw() {
        if (pos >= s.size()) {
            damaged = true;
            return 0;
        }
        return s[pos++];
    }
    std::uint32_t bits_m1(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (count == 0) {
                word_at = pos;
                container = at(pos) | at(pos + 1) << 8;
                pos += 2;
                container |= static_cast<std::uint32_t>(at(pos) | at(pos + 1) << 8) << 16;
                count = 16;
            }
            taken_end = std::max(taken_end, word_at + (count <= 8 ? 2 : 1));
            v |= (container & 1) << i;
            container >>= 1;
            --count;
        }
        return v;
    }
    std::uint32_t bits_m2(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (bits == 0) {
                bit_byte = raw();
                bits = 8;
            }
            v = v << 1 | (bit_byte >> 7 & 1);
            bit_byte <<= 1;
            --bits;
        }
        return v;
    }
    void put(std::uint8_t b) {
        out.push_back(b);
        --left;
    }
    bool copy(std::uint32_t dist, std::uint32_t len) {
        if (len > left || dist > out.size()) return false;
        for (std::uint32_t i = 0; i < len; ++i) put(out[out.size() - dist]);
        return true;
    }
    // Past the bytes a reader may look at: nothing more can come of it.
    bool beyond() const { return pos > s.size() + 4; }

    struct Table {
        int length[16];
        std::uint32_t code[16];
    };
    void read_table(Table& t) {
        int n = static_cast<int>(bits_m1(5));
        if (n > 16) n = 16;
        for (int i = 0; i < 16; ++i) t.length[i] = i < n ? static_cast<int>(bits_m1(4)) : 0;
        std::uint32_t acc = 0, step = 1u << 31;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < 16; ++i) {
                if (t.length[i] != len) continue;
                std::uint32_t c = acc >> (32 - len), r = 0;
                for (int b = 0; b < len; ++b) r |= ((c >> b) & 1) << (len - 1 - b);
                t.code[i] = r;
                acc += step;
            }
            step >>= 1;
        }
    }
    bool value(const Table& t, std::uint32_t& v) {
        for (int i = 0; i < 16; ++i) {
            int len = t.length[i];
            if (len != 0 && (container & ((1u << len) - 1)) == t.code[i]) {
                bits_m1(len);
                v = i < 2 ? static_cast<std::uint32_t>(i) : (1u << (i - 1)) + bits_m1(i - 1);
                return true;
            }
        }
        return false;
    }
    void method1() {
        Table run, dist, len;
        while (left != 0 && !beyond()) {
            read_table(run);
            read_table(dist);
            read_table(len);
            std::uint32_t items = bits_m1(16);
            for (std::uint32_t item = 1; item <= items && !beyond(); ++item) {
                std::uint32_t r, d, m;
                if (!value(run, r) || r > left) {
                    damaged = true;
                    return;
                }
                if (r != 0) {
                    for (std::uint32_t i = 0; i < r; ++i) put(static_cast<std::uint8_t>(raw() ^ key));
                    if (damaged) return;
                    key = vel::rotate_key(key);
                    container = (container & ((1u << count) - 1)) |
                                static_cast<std::uint32_t>(at(pos) | at(pos + 1) << 8) << count;
                }
                if (item == items) break;
                if (!value(dist, d) || !value(len, m) || !copy(d + 1, m + 2)) {
                    damaged = true;
                    return;
                }
            }
        }
        if (left != 0 || taken_end > s.size()) damaged = true;
    }
    void method2() {
        while (left != 0 && !damaged) {
            std::uint32_t len, dist;
            if (bits_m2(1) == 0) {
                std::uint8_t b = raw();
                if (damaged) return;
                put(static_cast<std::uint8_t>(b ^ key));
                key = vel::rotate_key(key);
                continue;
            }
            if (bits_m2(1) == 0) {
                len = 4 + bits_m2(1);
                if (bits_m2(1)) len = (len - 1) * 2 + bits_m2(1);
                if (len == 9) {
                    std::uint32_t n = 12 + 4 * bits_m2(4);
                    if (n > left) damaged = true;
                    for (std::uint32_t i = 0; i < n && !damaged; ++i) {
                        std::uint8_t b = raw();
                        if (!damaged) put(static_cast<std::uint8_t>(b ^ key));
                    }
                    key = vel::rotate_key(key);
                    continue;
                }
                dist = distance();
            } else if (bits_m2(1) == 0) {
                len = 2;
                dist = raw() + 1u;
            } else if (bits_m2(1) == 0) {
                len = 3;
                dist = distance();
            } else {
                std::uint32_t b = raw();
                if (b == 0) {
                    bits_m2(1);
                    continue;
                }
                len = b + 8;
                dist = distance();
            }
            if (damaged || !copy(dist, len)) damaged = true;
        }
        if (left != 0) damaged = true;
    }
    std::uint32_t distance() {
        std::uint32_t h = 0;
        if (bits_m2(1)) {
            std::uint32_t a = bits_m2(1);
            if (bits_m2(1)) {
                h = 4 + 2 * a + bits_m2(1);
                if (!bits_m2(1)) h = 2 * h + bits_m2(1);
            } else {
                h = a ? 1 : 2 + bits_m2(1);
            }
        }
        return h * 256 + raw() + 1;
    }
};

// The status the format gives a block whose packed CRC agrees.
int plain_status(const Bytes& block, const vel::UnpackParams& params, Bytes& out) {
    int method = block[3] & 3;
    std::uint32_t unpacked_length = be(block, 4, 4);
    std::uint16_t unpacked_crc = static_cast<std::uint16_t>(be(block, 12, 2));
    Bytes stream(block.begin() + 18, block.begin() + 18 + be(block, 8, 4));
    Plain p{stream, unpacked_length, {}};
    auto flag = [&](int n) { return method == 2 ? p.bits_m2(n) : p.bits_m1(n); };
    std::uint16_t key = params.key;
    flag(1);
    if (flag(1)) {
        if (params.key_place == vel::KeyPlace::stored) {
            std::uint16_t stored = static_cast<std::uint16_t>(flag(16));
            if (params.take_stored_key && key == 0) key = stored;
            if (key != 0 && key != stored) return vel::ST_WRONG_KEY;
        }
        if (key == 0) return vel::ST_KEY_REQUIRED;
    } else {
        key = 0;
    }
    p.key = key;
    if (method == 1) p.method1();
    if (method == 2) p.method2();
    if (p.damaged) return vel::ST_UNPACKED_CRC;
    out = p.out;
    return vel::crc16_update(out.data(), static_cast<std::uint32_t>(out.size()), 0) == unpacked_crc
               ? vel::ST_OK
               : vel::ST_UNPACKED_CRC;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint8_t choice = data[0];
    vel::UnpackParams params;
    params.key_place = (choice & 8) ? vel::KeyPlace::stored : vel::KeyPlace::not_stored;
    params.take_stored_key = (choice & 16) != 0;

    Bytes block;
    if ((choice >> 6) == 3) {
        block.assign(data + 1, data + size);
        params.key = (choice & 4) ? 0x1234 : 0;
    } else {
        if (size < 8) return 0;
        std::uint16_t key = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
        params.key = (choice & 4) ? (key ? key : 1) : 0;
        std::uint32_t unpacked_length = (static_cast<std::uint32_t>(data[3]) << 16 | data[4] << 8 | data[5]) & 0x1FFFF;
        Bytes stream(data + 8, data + size);
        block = {'Q', 'Z', 'V', static_cast<std::uint8_t>(choice & 3)};
        put_be(block, unpacked_length, 4);
        if ((choice & 3) != 0) {
            put_be(block, static_cast<std::uint32_t>(stream.size()), 4);
            block.push_back(data[6]);
            block.push_back(data[7]);
            put_be(block, vel::crc16_update(stream.data(), static_cast<std::uint32_t>(stream.size()), 0), 2);
            block.push_back(0);
            block.push_back(1);
        }
        block.insert(block.end(), stream.begin(), stream.end());
    }

    Outcome a = run(block, params);
    Bytes longer = block;
    for (int i = 0; i < 64; ++i) longer.push_back(static_cast<std::uint8_t>(0x5A ^ i));
    Outcome b = run(longer, params);

    if (block.size() < 8) return 0;
    int method = block[3] & 3;
    std::uint32_t unpacked_length = be(block, 4, 4);
    if (method == 0) {
        // A stored block copies its bytes; short data is the fatal read error.
        check(a.fatal == (block.size() - 8 < unpacked_length));
        if (!a.fatal) check(a.output.size() == unpacked_length && a.result.status == vel::ST_OK);
        return 0;
    }
    if (a.fatal) {
        check(block.size() < 18 || be(block, 8, 4) > block.size() - 18);
        return 0;
    }
    check(!b.fatal);
    std::uint32_t packed_length = be(block, 8, 4);
    int s = a.result.status;
    check(is_block_status(s));
    check(a.result.method == method);
    check(a.output.size() <= unpacked_length);
    if (s == vel::ST_OK && method != 3) check(a.output.size() == unpacked_length);
    if (s == vel::ST_PACKED_CRC) {
        check(a.output.empty() && a.source_pos == 18 && a.result.packed_size == packed_length);
    } else {
        check(a.source_pos == 18u + packed_length && a.result.packed_size == 18u + packed_length);
    }
    if (s == vel::ST_KEY_REQUIRED || s == vel::ST_WRONG_KEY || method == 3) check(a.output.empty());
    // What follows the block changes nothing.
    check(b.result.status == s && b.output == a.output && b.source_pos == a.source_pos);
    if (s != vel::ST_PACKED_CRC) {
        Bytes plain;
        int expected = plain_status(block, params, plain);
        check(s == expected);
        if (!plain.empty() || expected == vel::ST_OK) check(a.output == plain);
    }
    return 0;
}
