// The block packer: turns one region of a source stream into one packed block
// (18-byte header and packed stream) on a destination stream. It owns the
// header, the flag bits, both bit writers, the raw bytes held back behind an
// open bit container and the counters for the leeway. It begins and ends the
// caller's Progress (the chunk scanners tell it how far they have come); the
// coders send the chunks (chunk_coder.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/codec_params.hpp"
#include "codec/crc16.hpp"
#include "codec/match_finder.hpp"
#include "codec/packed_format.hpp"
#include "codec/pack_trace.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

struct PackResult {
    std::uint32_t packed_size;  // header included; equals length when 18 or less
    std::uint32_t leeway;       // the full leeway value; the header keeps its low byte
    std::uint32_t chunk_count = 0;  // the stream's chunks; the header keeps the low byte
};

// Packs length bytes of source, from its position, into a block at dest's
// position, never growing past limit bytes in all. Afterwards dest stands
// just past the block and source just past the region. Regions of 18 bytes
// or less write nothing and report their own length.
PackResult pack_block(Stream& source, Stream& dest, Stream& items, std::uint32_t length,
                      std::uint32_t limit, const PackParams& params);

// The same with a chunk scanner of the caller's making (tests compare
// scanners with it).
using ScannerFactory = std::function<std::unique_ptr<ChunkScanner>(const ScanSetup&)>;
PackResult pack_block_with(Stream& source, Stream& dest, Stream& items, std::uint32_t length,
                           std::uint32_t limit, const PackParams& params,
                           const ScannerFactory& make_scanner);

// State of one packing run, shared by the block packer and the two coders.
struct BlockPacker {
    BlockPacker(Stream& source, Stream& dest, Stream& items, const PackParams& params);

    Stream& source;
    Stream& dest;
    Stream& items;
    const PackParams& params;

    std::uint32_t total_length = 0;  // length of the region
    std::uint32_t coded_length = 0;  // region bytes the coder has dealt with
    std::uint32_t taken_count = 0;   // bytes read through read_source_byte
    std::uint32_t written_count = 0; // packed-stream bytes written
    std::uint32_t stream_limit = 0;  // limit - 18
    std::uint16_t unpacked_crc = 0;
    std::uint16_t packed_crc = 0;
    std::uint32_t bit_container = 0;
    int bit_count = 0;               // 0: no container open
    std::vector<std::uint8_t> held;  // raw bytes waiting behind the open container
    std::uint32_t largest_lead = 0;
    std::uint32_t chunk_count = 0;
    std::uint16_t key_state = 0;

    // The size report's record of this block, when one was asked for.
    TraceBlock* trace = nullptr;
    // Bits put into the stream so far: the bytes written and held back, and
    // the bits of the open container.
    std::uint64_t bits_put() const { return 8 * (std::uint64_t{written_count} + held.size()) + bit_count; }
    // The bits put since the last mark belong to an item that covers the
    // next length bytes of the region (a zero length leaves them to the next).
    void trace_item(TraceKind kind, std::uint32_t length, std::uint32_t distance = 0) {
        if (trace && length != 0) record_item(kind, length, distance);
    }
    // A new chunk begins at coded_length; what was put since the last mark
    // (the stream's opening bits) is its overhead.
    void trace_chunk() {
        if (trace) record_chunk();
    }
    // The bits since the last mark are overhead of the current chunk; tables
    // marks them as method 1's code tables.
    void trace_overhead(bool tables) {
        if (trace) record_overhead(tables);
    }

    std::uint8_t read_source_byte() {
        int c = source.get();
        if (c < 0) fail_read(source);
        unpacked_crc = crc16_byte(unpacked_crc, static_cast<std::uint8_t>(c));
        ++taken_count;
        return static_cast<std::uint8_t>(c);
    }
    // The next n source bytes at once, as n read_source_byte calls take
    // them; the bytes land in the packer's scratch area (n at most
    // kScratch) and are returned there.
    std::uint8_t* read_source_bytes(std::uint32_t n);
    // Takes n source bytes that are not sent (a match's bytes).
    void skip_source_bytes(std::uint32_t n);
    // Sends the next n source bytes (n at most kScratch) as the raw bytes of
    // one literal run and traces it: the key moves only after the run, so one
    // key byte scrambles it all. A run of 0 sends nothing and keeps the key.
    void put_literal_run(std::uint32_t n);
    void write_packed_byte(std::uint8_t b) {
        if (written_count < stream_limit) {
            write_byte(b, dest);
            packed_crc = crc16_byte(packed_crc, b);
            ++written_count;
        }
    }
    // The same for n bytes.
    void write_packed_bytes(const std::uint8_t* p, std::size_t n);
    void put_raw_byte(std::uint8_t b) {
        if (bit_count == 0)
            write_packed_byte(b);
        else
            held.push_back(b);
    }
    // The same for n bytes (no bits go in between).
    void put_raw_bytes(const std::uint8_t* p, std::size_t n) {
        if (bit_count == 0)
            write_packed_bytes(p, n);
        else
            held.insert(held.end(), p, p + n);
    }
    // Method 1: bits go in from bit 0 of the value upward and enter the word
    // at bit 15; a full word goes out low byte first.
    void put_bits_m1(std::uint32_t value, int n) {
        while (n > 0) {
            const int take = n < 16 - bit_count ? n : 16 - bit_count;
            const std::uint32_t bits = value & ((1u << take) - 1);
            bit_container = ((bit_container >> take) | (bits << (16 - take))) & 0xFFFF;
            bit_count += take;
            value >>= take;
            n -= take;
            if (bit_count == 16) word_full_m1();
        }
    }
    // Method 2: bits go in from bit n-1 of the value downward and enter the
    // byte at bit 0; a full byte goes out as it is.
    void put_bits_m2(std::uint32_t value, int n);
    void put_flag_bits(std::uint32_t value, int n) {
        if (params.method == 2)
            put_bits_m2(value, n);
        else
            put_bits_m1(value, n);
    }
    void write_held_bytes();
    void rotate_key() { key_state = vel::rotate_key(key_state); }
    std::uint8_t scramble(std::uint8_t b) const { return static_cast<std::uint8_t>(b ^ key_state); }

    // Writes the partly filled container and what is held behind it.
    void finish_stream_m1();
    void finish_stream_m2();

    static constexpr std::uint32_t kScratch = 65536;

private:
    void record_item(TraceKind kind, std::uint32_t length, std::uint32_t distance);
    void record_chunk();
    void record_overhead(bool tables);
    std::uint64_t trace_mark = 0;
    std::uint32_t trace_offset = 0;
    void container_written();
    void word_full_m1();
    std::vector<std::uint8_t> scratch;  // source bytes taken at once
};

}  // namespace vel
