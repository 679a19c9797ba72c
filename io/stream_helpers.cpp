/*
 * Multi-byte values are assembled from single bytes by shifts, so the byte order in the stream
 * does not depend on the host's. Longs are built from words and words from bytes, which leaves the
 * end-of-stream and write checks to read_byte and write_byte. Block moves instead compare the
 * count moved with the count asked for.
 */
#include "io/stream_helpers.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "io/fatal.hpp"

namespace vel {

void fail_read(const Stream& s) { fatal_error(ERR_CANT_READ, s.name()); }
void fail_write(const Stream& s) { fatal_error(ERR_CANT_WRITE, s.name()); }

std::uint16_t read_word_be(Stream& s) {
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation. Bytes 0x12 0x34 give 0x1234.
    std::uint16_t hi = read_byte(s);
    return static_cast<std::uint16_t>(hi << 8 | read_byte(s));
}

std::uint32_t read_long_be(Stream& s) {
    std::uint32_t hi = read_word_be(s);
    return hi << 16 | read_word_be(s);
}

std::uint16_t read_word_le(Stream& s) {
    std::uint16_t lo = read_byte(s);
    return static_cast<std::uint16_t>(lo | read_byte(s) << 8);
}

std::uint32_t read_long_le(Stream& s) {
    std::uint32_t lo = read_word_le(s);
    // Without the cast the word would be promoted to signed int, and a value of 0x8000 or more
    // would be shifted into the sign bit.
    return lo | static_cast<std::uint32_t>(read_word_le(s)) << 16;
}

std::uint8_t peek_byte(Stream& s) {
    std::uint8_t b = read_byte(s);
    // The step back is relative to the position after the read. At the end of the stream read_byte
    // has already failed fatally.
    s.seek(-1, SeekFrom::current);
    return b;
}

std::uint16_t peek_word_be(Stream& s) {
    std::uint16_t w = read_word_be(s);
    s.seek(-2, SeekFrom::current);
    return w;
}

std::uint32_t peek_long_be(Stream& s) {
    std::uint32_t l = read_long_be(s);
    s.seek(-4, SeekFrom::current);
    return l;
}

void read_block(void* buffer, std::uint32_t count, Stream& s) {
    if (s.read(buffer, count) != count) fail_read(s);
}

void write_word_be(std::uint16_t w, Stream& s) {
    write_byte(static_cast<std::uint8_t>(w >> 8), s);
    write_byte(static_cast<std::uint8_t>(w), s);
}

void write_long_be(std::uint32_t l, Stream& s) {
    write_word_be(static_cast<std::uint16_t>(l >> 16), s);
    write_word_be(static_cast<std::uint16_t>(l), s);
}

void write_word_le(std::uint16_t w, Stream& s) {
    write_byte(static_cast<std::uint8_t>(w), s);
    write_byte(static_cast<std::uint8_t>(w >> 8), s);
}

void write_long_le(std::uint32_t l, Stream& s) {
    write_word_le(static_cast<std::uint16_t>(l), s);
    write_word_le(static_cast<std::uint16_t>(l >> 16), s);
}

void write_block(const void* buffer, std::uint32_t count, Stream& s) {
    if (s.write(buffer, count) != count) fail_write(s);
}

void copy_region(Stream& from, Stream& to, std::uint32_t count) {
    if (count == 0) return;
    // A count of 150000 takes a 65000-byte buffer and moves pieces of 65000, 65000 and 20000.
    Block<std::uint8_t> buf = checked_alloc(std::min(count, kCopyPiece));
    while (count != 0) {
        std::uint32_t piece = std::min(count, kCopyPiece);
        read_block(buf.get(), piece, from);
        write_block(buf.get(), piece, to);
        count -= piece;
    }
    release(buf);
}

std::uint32_t file_length(Stream& s) {
    std::uint64_t pos = s.tell();
    s.seek(0, SeekFrom::end);
    std::uint64_t len = s.tell();
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    // A length the formats' 32-bit fields cannot hold is refused, never wrapped.
    if (len > std::numeric_limits<std::uint32_t>::max()) fail_read(s);
    return static_cast<std::uint32_t>(len);
}

// The blocks come from calloc or malloc, so they must go back through free and not delete.
void FreeDeleter::operator()(void* p) const noexcept { std::free(p); }

void* checked_alloc_raw(std::size_t bytes) {
    // Sizes are 32-bit; nothing the program does needs more.
    if (bytes > std::numeric_limits<std::uint32_t>::max()) fatal_error(ERR_NO_MEMORY);
    // A request for zero bytes asks for one, since calloc may return null for zero and that would
    // look like exhausted memory.
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (!p) fatal_error(ERR_NO_MEMORY);
    return p;
}

void* checked_alloc_unset_raw(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::uint32_t>::max()) fatal_error(ERR_NO_MEMORY);
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) fatal_error(ERR_NO_MEMORY);
    return p;
}

}  // namespace vel
