// Hand-built packed blocks for the unpacker's tests: block framing with a
// computed (or forged) packed CRC, and two bit writers that follow the
// container rule of the packed format (a raw byte sent while a container is
// open goes right behind that container). They choose no matches; a test
// spells out every code it sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/crc16.hpp"

namespace vel::ufix {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::uint16_t crc_of(const Bytes& b) {
    return crc16_update(b.data(), static_cast<std::uint32_t>(b.size()), 0);
}

inline void put_be(Bytes& out, std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An 18-byte header and the stream. The packed CRC is the stream's own
// unless forged; a damaged stream with its CRC recomputed passes the packed
// CRC test, as a forged one would.
inline Bytes packed_block(int method_byte, std::uint32_t unpacked_length, std::uint16_t unpacked_crc,
                          const Bytes& stream) {
    Bytes b = bytes_of("QZV");
    b.push_back(static_cast<std::uint8_t>(method_byte));
    put_be(b, unpacked_length, 4);
    put_be(b, static_cast<std::uint32_t>(stream.size()), 4);
    put_be(b, unpacked_crc, 2);
    put_be(b, crc_of(stream), 2);
    b.push_back(0);  // leeway
    b.push_back(1);  // chunk count
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

// The block for a stream that unpacks to plain.
inline Bytes packed_block_for(int method, const Bytes& plain, const Bytes& stream) {
    return packed_block(method, static_cast<std::uint32_t>(plain.size()), crc_of(plain), stream);
}

inline Bytes stored_block(const Bytes& data) {
    Bytes b = bytes_of("QZV");
    b.push_back(0);
    put_be(b, static_cast<std::uint32_t>(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Method 1: 16-bit words, low byte first, filled from bit 0.
class BitWriterM1 {
public:
    void bits(std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bit((v >> i) & 1);
    }
    // A Huffman code, most significant bit first.
    void code(std::uint32_t c, int len) {
        for (int i = len - 1; i >= 0; --i) bit((c >> i) & 1);
    }
    void raw(std::uint8_t b) {
        out_.push_back(b);
        if (count_ != 0) ++held_;
    }
    // Bits in the word now open (0 when none is).
    int open_bits() const { return count_; }
    // The partly filled word: its low byte alone when it holds 8 bits or
    // fewer and nothing is held back behind it.
    Bytes finish() {
        if (count_ != 0) {
            store();
            if (count_ <= 8 && held_ == 0) out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(at_) + 1);
        }
        count_ = 0;
        return out_;
    }

private:
    void bit(std::uint32_t b) {
        if (count_ == 0) {
            at_ = out_.size();
            out_.push_back(0);
            out_.push_back(0);
            word_ = 0;
            held_ = 0;
        }
        word_ |= b << count_;
        if (++count_ == 16) {
            store();
            count_ = 0;
        }
    }
    void store() {
        out_[at_] = static_cast<std::uint8_t>(word_);
        out_[at_ + 1] = static_cast<std::uint8_t>(word_ >> 8);
    }
    Bytes out_;
    std::size_t at_ = 0;
    std::uint32_t word_ = 0;
    int count_ = 0;
    int held_ = 0;
};

// Method-1 values with a code table in which all 16 classes have length 4,
// so that class c has the code c (most significant bit first).
inline void flat_table(BitWriterM1& w) {
    w.bits(16, 5);
    for (int i = 0; i < 16; ++i) w.bits(4, 4);
}
inline void flat_value(BitWriterM1& w, std::uint32_t v) {
    int cls = 0;
    if (v < 2) {
        cls = static_cast<int>(v);
    } else {
        while ((v >> cls) != 0) ++cls;
    }
    w.code(static_cast<std::uint32_t>(cls), 4);
    if (cls >= 2) w.bits(v - (1u << (cls - 1)), cls - 1);
}

// Method 2: bit bytes filled from bit 7.
class BitWriterM2 {
public:
    void bits(std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    void raw(std::uint8_t b) { out_.push_back(b); }
    Bytes finish() {
        if (count_ != 0) out_[at_] = static_cast<std::uint8_t>(byte_ << (8 - count_));
        count_ = 0;
        return out_;
    }
    // The codes, spelled out as the format's tables give them.
    void literal(std::uint8_t scrambled) {
        bits(0, 1);
        raw(scrambled);
    }
    void distance(unsigned dist) {
        static const std::uint8_t code[16] = {0x00, 0x06, 0x08, 0x09, 0x15, 0x17, 0x1D, 0x1F,
                                              0x28, 0x29, 0x2C, 0x2D, 0x38, 0x39, 0x3C, 0x3D};
        static const std::uint8_t len[16] = {1, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6};
        unsigned h = (dist - 1) >> 8;
        bits(code[h], len[h]);
        raw(static_cast<std::uint8_t>(dist - 1));
    }
    void match(unsigned len, unsigned dist) {
        static const std::uint8_t code[9] = {0, 0, 0, 0x0E, 0x08, 0x0A, 0x12, 0x13, 0x16};
        static const std::uint8_t bits_of[9] = {0, 0, 0, 4, 4, 4, 5, 5, 5};
        if (len == 2) {
            bits(0x06, 3);
            raw(static_cast<std::uint8_t>(dist - 1));
        } else if (len <= 8) {
            bits(code[len], bits_of[len]);
            distance(dist);
        } else {
            bits(0x0F, 4);
            raw(static_cast<std::uint8_t>(len - 8));
            distance(dist);
        }
    }
    // A literal run of 12 + 4n already scrambled bytes.
    void run(const Bytes& scrambled) {
        bits(0x17, 5);
        bits(static_cast<std::uint32_t>((scrambled.size() - 12) / 4), 4);
        for (std::uint8_t b : scrambled) raw(b);
    }
    void chunk_end(bool more) {
        bits(0x0F, 4);
        raw(0);
        bits(more ? 1 : 0, 1);
    }

private:
    void bit(std::uint32_t b) {
        if (count_ == 0) {
            at_ = out_.size();
            out_.push_back(0);
            byte_ = 0;
        }
        byte_ = byte_ << 1 | b;
        if (++count_ == 8) {
            out_[at_] = static_cast<std::uint8_t>(byte_);
            count_ = 0;
        }
    }
    Bytes out_;
    std::size_t at_ = 0;
    std::uint32_t byte_ = 0;
    int count_ = 0;
};

inline std::uint16_t rotr16(std::uint16_t k) { return static_cast<std::uint16_t>(k >> 1 | k << 15); }

// A method-1 item: a literal run and, unless it ends its chunk, a match.
struct M1Item {
    Bytes literals;
    unsigned dist = 0;
    unsigned len = 0;
};
using M1Chunk = std::vector<M1Item>;

// A method-1 stream with flat code tables in every chunk. key is the key
// state's start (0 for key flag 0); the key itself is stored when asked.
// open_bits, when given, gets the bits of the last word before it is written.
inline Bytes m1_stream(const std::vector<M1Chunk>& chunks, std::uint16_t key = 0, bool store_key = false,
                       int* open_bits = nullptr) {
    BitWriterM1 w;
    w.bits(0, 1);
    w.bits(key != 0 ? 1 : 0, 1);
    if (key != 0 && store_key) w.bits(key, 16);
    std::uint16_t k = key;
    for (const M1Chunk& chunk : chunks) {
        flat_table(w);
        flat_table(w);
        flat_table(w);
        w.bits(static_cast<std::uint32_t>(chunk.size()), 16);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const M1Item& item = chunk[i];
            flat_value(w, static_cast<std::uint32_t>(item.literals.size()));
            for (std::uint8_t b : item.literals) w.raw(static_cast<std::uint8_t>(b ^ k));
            if (!item.literals.empty()) k = rotr16(k);
            if (i + 1 == chunk.size()) break;
            flat_value(w, item.dist - 1);
            flat_value(w, item.len - 2);
        }
    }
    if (open_bits) *open_bits = w.open_bits();
    return w.finish();
}

// What a sequence of literals and matches stands for.
inline void expand_match(Bytes& out, unsigned dist, unsigned len) {
    for (unsigned i = 0; i < len; ++i) out.push_back(out[out.size() - dist]);
}
inline Bytes m1_plain(const std::vector<M1Chunk>& chunks) {
    Bytes out;
    for (const M1Chunk& chunk : chunks) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            out.insert(out.end(), chunk[i].literals.begin(), chunk[i].literals.end());
            if (i + 1 < chunk.size()) expand_match(out, chunk[i].dist, chunk[i].len);
        }
    }
    return out;
}

// A method-2 code sequence: single literals, literal runs, matches and
// chunk ends, sent and expanded alike.
struct M2Code {
    enum Kind { single, run, match, chunk_end } kind;
    Bytes literals;  // single: one byte; run: 12 to 72 bytes
    unsigned len = 0;
    unsigned dist = 0;
};
inline Bytes m2_stream(const std::vector<M2Code>& codes, std::uint16_t key = 0, bool store_key = false) {
    BitWriterM2 w;
    w.bits(0, 1);
    w.bits(key != 0 ? 1 : 0, 1);
    if (key != 0 && store_key) w.bits(key, 16);
    std::uint16_t k = key;
    for (const M2Code& c : codes) {
        switch (c.kind) {
            case M2Code::single:
                w.literal(static_cast<std::uint8_t>(c.literals[0] ^ k));
                k = rotr16(k);
                break;
            case M2Code::run: {
                Bytes scrambled;
                for (std::uint8_t b : c.literals) scrambled.push_back(static_cast<std::uint8_t>(b ^ k));
                w.run(scrambled);
                k = rotr16(k);
                break;
            }
            case M2Code::match:
                w.match(c.len, c.dist);
                break;
            case M2Code::chunk_end:
                w.chunk_end(true);
                break;
        }
    }
    w.chunk_end(false);
    return w.finish();
}
inline Bytes m2_plain(const std::vector<M2Code>& codes) {
    Bytes out;
    for (const M2Code& c : codes) {
        if (c.kind == M2Code::match) expand_match(out, c.dist, c.len);
        out.insert(out.end(), c.literals.begin(), c.literals.end());
    }
    return out;
}

}  // namespace vel::ufix
