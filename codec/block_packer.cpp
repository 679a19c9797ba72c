/*
 * Packs one region of a stream into a block: a header, two flag bits with perhaps a key, then the
 * coder's items. pack_block_with sets up a BlockPacker and a scanner, lets the coder for the
 * chosen method drive both, then seeks back to fill in the header fields known only at the end.
 * Bits gather in a container while raw bytes wait in held, and container_written sends those bytes
 * out right behind the container they follow. The packer's counters and CRCs are updated along the
 * way, so calls must come in stream order. For best packing, pack_block runs this whole path two
 * or three times.
 */
#include "codec/block_packer.hpp"

#include <cstdio>

#include "codec/best_scanner.hpp"
#include "codec/crc_sink_stream.hpp"
#include "codec/method1_encoder.hpp"
#include "codec/method2_encoder.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

BlockPacker::BlockPacker(Stream& source_, Stream& dest_, Stream& items_, const PackParams& params_)
    : source(source_), dest(dest_), items(items_), params(params_), scratch(kScratch) {
    held.reserve(2048);
}

// Takes the next n input bytes into scratch, adding them to the unpacked CRC and to taken_count. n
// may not exceed kScratch, and the bytes last only until the next call.
std::uint8_t* BlockPacker::read_source_bytes(std::uint32_t n) {
    std::uint8_t* const p = scratch.data();
    if (n == 0) return p;
    read_block(p, n, source);
    unpacked_crc = crc16_sliced(p, n, unpacked_crc);
    taken_count += n;
    return p;
}

// Input that is not copied to the output must still pass through the CRC and taken_count, so it is
// read, in pieces that fit scratch, rather than seeked over.
void BlockPacker::skip_source_bytes(std::uint32_t n) {
    while (n != 0) {
        const std::uint32_t piece = n < kScratch ? n : kScratch;
        read_source_bytes(piece);
        n -= piece;
    }
}

// An empty run returns before rotate_key, so it leaves the key as it was. The run is read in one
// piece and must fit scratch.
void BlockPacker::put_literal_run(std::uint32_t n) {
    if (n == 0) return;
    std::uint8_t* const bytes = read_source_bytes(n);
    // One key byte covers the whole run. The XOR comes after read_source_bytes has updated the
    // CRC, so unpacked_crc is that of the plain bytes.
    const std::uint8_t k = scramble(0);
    if (k != 0)
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] ^= k;
    put_raw_bytes(bytes, n);
    rotate_key();
    trace_item(TraceKind::literal, n);
}

void BlockPacker::write_packed_bytes(const std::uint8_t* p, std::size_t n) {
    if (n == 0 || written_count >= stream_limit) return;
    // Bytes past the stream limit are dropped without a word.
    const std::uint32_t room = stream_limit - written_count;
    // With a limit of 100 and 98 bytes written, a call with 5 bytes writes 2; later calls return
    // at the test above, which also keeps the subtraction for room from wrapping. packed_crc
    // covers just the bytes written.
    const std::uint32_t k = n < room ? static_cast<std::uint32_t>(n) : room;
    write_block(p, k, dest);
    packed_crc = crc16_sliced(p, k, packed_crc);
    written_count += k;
}

void BlockPacker::record_item(TraceKind kind, std::uint32_t length, std::uint32_t distance) {
    // An item is charged with the bits put since trace_mark, so each record call must move the
    // mark, or the next one would count the same bits again.
    const std::uint64_t now = bits_put();
    trace->items.push_back(TraceItem{trace_offset, length, static_cast<std::uint32_t>(now - trace_mark), distance, kind});
    trace_mark = now;
    trace_offset += length;
}

void BlockPacker::record_chunk() {
    TraceChunk chunk;
    chunk.offset = coded_length;
    trace->chunks.push_back(chunk);
    // The chunk is added first so that the bits since the last mark are charged to it and not to
    // the chunk before.
    record_overhead(false);
}

void BlockPacker::record_overhead(bool tables) {
    const std::uint64_t now = bits_put();
    if (trace->chunks.empty()) trace->chunks.push_back(TraceChunk{});
    TraceChunk& chunk = trace->chunks.back();
    const auto bits = static_cast<std::uint32_t>(now - trace_mark);
    chunk.overhead_bits += bits;
    // Table bits are counted in overhead_bits as well; table_bits is a part of it, not an addition
    // to it.
    if (tables) chunk.table_bits += bits;
    trace_mark = now;
}

void BlockPacker::write_held_bytes() {
    write_packed_bytes(held.data(), held.size());
    held.clear();
}

// A full container has gone out with the bytes held behind it: note how far
// the input has run ahead of the output.
void BlockPacker::container_written() {
    // The held bytes must go out before the lead is measured, since they count as written at this
    // point of the stream.
    write_held_bytes();
    if (taken_count > written_count && taken_count - written_count > largest_lead)
        largest_lead = taken_count - written_count;
    bit_container = 0;
    bit_count = 0;
}

void BlockPacker::word_full_m1() {
    // Low byte first: a container of 0x1234 goes out as 34, 12.
    write_packed_byte(static_cast<std::uint8_t>(bit_container));
    write_packed_byte(static_cast<std::uint8_t>(bit_container >> 8));
    container_written();
}

// Puts the low n bits of value, highest first, splitting them where a byte fills. With 5 bits
// already in the container, the six bits 110101 give 110 to complete that byte and 101 to start
// the next.
void BlockPacker::put_bits_m2(std::uint32_t value, int n) {
    while (n > 0) {
        int take = std::min(n, 8 - bit_count);
        std::uint32_t bits = (value >> (n - take)) & ((1u << take) - 1);
        bit_container = ((bit_container << take) | bits) & 0xFF;
        bit_count += take;
        n -= take;
        if (bit_count == 8) {
            write_packed_byte(static_cast<std::uint8_t>(bit_container));
            container_written();
        }
    }
}

void BlockPacker::finish_stream_m1() {
    // The used bits sit at the top of the 16-bit container; with 5 used, a shift by 11 brings them
    // down to the low byte.
    std::uint32_t word = bit_container >> (16 - bit_count);
    // Held bytes belong behind a whole word, so when there are some, both bytes are written even
    // if few or no bits are used. Otherwise unused bytes are left off.
    bool held_back = !held.empty();
    if (bit_count != 0 || held_back) write_packed_byte(static_cast<std::uint8_t>(word));
    if (bit_count > 8 || held_back) write_packed_byte(static_cast<std::uint8_t>(word >> 8));
    bit_container = 0;
    bit_count = 0;
}

void BlockPacker::finish_stream_m2() {
    // Bits fill a byte from the top, so the remainder is moved up: 101 ends as 10100000. With no
    // bits but held bytes waiting, a zero byte goes before them.
    std::uint32_t byte = (bit_container << (8 - bit_count)) & 0xFF;
    if (bit_count != 0 || !held.empty()) write_packed_byte(static_cast<std::uint8_t>(byte));
    bit_container = 0;
    bit_count = 0;
}

namespace {

void check_params(const PackParams& params) {
    if ((params.method != 1 && params.method != 2) || !match_limits_supported(params))
        fatal_error(ERR_INTERNAL, "pack_block");
}

}  // namespace

// Packs length bytes from the source's current position to the current position of dest, and
// leaves both streams just past what they hold of this block. limit counts the header too.
PackResult pack_block_with(Stream& source, Stream& dest, Stream& items, std::uint32_t length,
                           std::uint32_t limit, const PackParams& params,
                           const ScannerFactory& make_scanner) {
    // A region no longer than a header is not packed: nothing is written, and the result gives its
    // own length as the size.
    if (length <= kPackedHeaderSize) return PackResult{length, 0};
    check_params(params);

    BlockPacker packer(source, dest, items, params);
    packer.total_length = length;
    // A limit below the header leaves no room for any stream byte.
    packer.stream_limit = limit > kPackedHeaderSize ? limit - kPackedHeaderSize : 0;

    const std::uint64_t region_start = source.tell();
    const std::uint64_t block_start = dest.tell();
    ScanSetup setup;
    setup.source = &source;
    setup.items = &items;
    setup.region_start = region_start;
    setup.total_length = length;
    setup.params = params;
    std::unique_ptr<ChunkScanner> scanner = make_scanner(setup);

    // Provisional header; packed length, CRCs, leeway and chunk count follow
    // once the stream is complete.
    write_block(kMagic, 3, dest);
    write_byte(static_cast<std::uint8_t>(params.method), dest);
    write_long_be(length, dest);
    write_long_be(0, dest);
    write_word_be(0, dest);
    write_word_be(0, dest);
    write_word_be(0, dest);

    if (params.progress) params.progress->begin(length);

    if (params.trace) {
        params.trace->blocks.emplace_back();
        packer.trace = &params.trace->blocks.back();
        packer.trace->region_start = region_start;
        packer.trace->length = length;
        packer.trace->method = params.method;
    }

    packer.key_state = params.key;
    // These bits open the stream, ahead of the coder's. The second tells that a key is in use even
    // when the key itself is not stored.
    packer.put_flag_bits(0, 1);
    packer.put_flag_bits(params.key != 0 ? 1 : 0, 1);
    if (params.key_place == KeyPlace::stored && params.key != 0) packer.put_flag_bits(params.key, 16);

    if (params.method == 1)
        pack_method1(packer, *scanner);
    else
        pack_method2(packer, *scanner);
    // Bytes still held follow the last container and must be written before dest.tell() gives the
    // packed size.
    packer.write_held_bytes();
    // The padding of the last container is the last chunk's.
    packer.trace_overhead(false);

    const std::uint32_t packed_size = static_cast<std::uint32_t>(dest.tell() - block_start);
    const std::uint32_t stream_length = packed_size - kPackedHeaderSize;
    // How far the stream, laid to end where the unpacked data ends, would
    // overrun unpacking in place.
    const std::int64_t slack = static_cast<std::int64_t>(length) - static_cast<std::int64_t>(stream_length);
    // For 1000 bytes packed to a stream of 700 the slack is 300: a largest lead of 350 gives a
    // leeway of 50, one of 280 gives 0. The sums are signed because a stream longer than its input
    // makes the slack negative.
    std::int64_t leeway = static_cast<std::int64_t>(packer.largest_lead) > slack
                              ? static_cast<std::int64_t>(packer.largest_lead) - slack
                              : 0;
    if (params.method == 2) leeway += 2;

    if (packer.trace) {
        TraceBlock& t = *packer.trace;
        t.stream_bytes = stream_length;
        // Dropped bytes leave the stream shorter than the bits put. A stream that exactly fills
        // the limit also counts as outside it.
        t.within_limit = packer.bits_put() == 8 * std::uint64_t{stream_length} && stream_length < packer.stream_limit;
        for (std::size_t i = 0; i < t.chunks.size(); ++i)
            t.chunks[i].length = (i + 1 < t.chunks.size() ? t.chunks[i + 1].offset : length) - t.chunks[i].offset;
    }

    // Offset 8 is just past the magic, method and unpacked length; the ten bytes written from here
    // replace the ten provisional zeros.
    dest.seek(static_cast<std::int64_t>(block_start + 8), SeekFrom::start);
    write_long_be(stream_length, dest);
    write_word_be(packer.unpacked_crc, dest);
    write_word_be(packer.packed_crc, dest);
    write_byte(static_cast<std::uint8_t>(leeway), dest);
    write_byte(static_cast<std::uint8_t>(packer.chunk_count), dest);
    dest.seek(static_cast<std::int64_t>(block_start + packed_size), SeekFrom::start);

    source.seek(static_cast<std::int64_t>(region_start + length), SeekFrom::start);
    scanner.reset();
    if (params.progress) params.progress->end();
    return PackResult{packed_size, static_cast<std::uint32_t>(leeway), packer.chunk_count};
}

PackResult pack_block(Stream& source, Stream& dest, Stream& items, std::uint32_t length,
                      std::uint32_t limit, const PackParams& params) {
    if (!params.best) return pack_block_with(source, dest, items, length, limit, params, make_match_finder);
    // Best packing prices its items with estimated tables and a search of
    // bounded depth, so on some inputs (long runs of one byte) the quick
    // parse comes out shorter. It is measured beside the best one without
    // being kept, and takes the block's place only when it is shorter: best
    // packing is never larger than packing without it.
    const std::uint64_t region_start = source.tell();
    const std::uint64_t block_start = dest.tell();
    const std::size_t traced = params.trace ? params.trace->blocks.size() : 0;
    PackResult best = pack_block_with(source, dest, items, length, limit, params, make_best_scanner);
    // Nothing was written for so short a region, so there is nothing to compare.
    if (length <= kPackedHeaderSize) return best;
    const std::uint64_t region_end = source.tell();
    PackParams quick = params;
    quick.best = false;
    // The measuring pass must neither restart the progress display nor add a trace block.
    quick.progress = nullptr;
    quick.trace = nullptr;
    CrcSinkStream measure;
    source.seek(static_cast<std::int64_t>(region_start), SeekFrom::start);
    const PackResult q = pack_block_with(source, measure, items, length, limit, quick, make_match_finder);
    // Only a block that ends the stream can be cut back and written again.
    if (q.packed_size < best.packed_size && dest.size() == block_start + best.packed_size &&
        dest.truncate(block_start)) {
        // The trace of the removed block goes with its bytes; the pass below adds its own, leaving
        // one entry for the block.
        if (params.trace) params.trace->blocks.resize(traced);
        quick.trace = params.trace;
        source.seek(static_cast<std::int64_t>(region_start), SeekFrom::start);
        return pack_block_with(source, dest, items, length, limit, quick, make_match_finder);
    }
    source.seek(static_cast<std::int64_t>(region_end), SeekFrom::start);
    return best;
}

}  // namespace vel
