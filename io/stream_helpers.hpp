// Reads, peeks and writes of bytes, words and longs in both byte orders, block
// moves, region copies, file lengths and checked allocation. None of them
// returns an error: a failure is fatal, naming the stream's file.
#pragma once

#include <cstdint>
#include <memory>

#include "io/stream.hpp"

namespace vel {

[[noreturn]] void fail_read(const Stream& s);
[[noreturn]] void fail_write(const Stream& s);

inline std::uint8_t read_byte(Stream& s) {
    int c = s.get();
    if (c < 0) fail_read(s);
    return static_cast<std::uint8_t>(c);
}
std::uint16_t read_word_be(Stream& s);
std::uint32_t read_long_be(Stream& s);
// The same from four bytes in memory.
constexpr std::uint32_t load_long_be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t read_word_le(Stream& s);
std::uint32_t read_long_le(Stream& s);

std::uint8_t peek_byte(Stream& s);
std::uint16_t peek_word_be(Stream& s);
std::uint32_t peek_long_be(Stream& s);

// Reads exactly count bytes; fewer is fatal "Can't Read".
void read_block(void* buffer, std::uint32_t count, Stream& s);

inline void write_byte(std::uint8_t b, Stream& s) {
    if (!s.put(b)) fail_write(s);
}
void write_word_be(std::uint16_t w, Stream& s);
void write_long_be(std::uint32_t l, Stream& s);
void write_word_le(std::uint16_t w, Stream& s);
void write_long_le(std::uint32_t l, Stream& s);

// Writes exactly count bytes; fewer is fatal "Can't Write".
void write_block(const void* buffer, std::uint32_t count, Stream& s);

// Copies count bytes from the current position of one stream to the current
// position of the other, in pieces of at most 65000 bytes through one buffer.
void copy_region(Stream& from, Stream& to, std::uint32_t count);
inline constexpr std::uint32_t kCopyPiece = 65000;

// 32-bit length of the file; the position is unchanged. A file of 4 GiB or
// more cannot be described by the formats: fatal "Can't Read".
std::uint32_t file_length(Stream& s);

// Allocates size bytes (zeroed); fatal "Insufficient Memory" when it fails.
struct FreeDeleter {
    void operator()(void* p) const noexcept;
};
template <typename T>
using Block = std::unique_ptr<T[], FreeDeleter>;

void* checked_alloc_raw(std::size_t bytes);

template <typename T = std::uint8_t>
Block<T> checked_alloc(std::size_t count) {
    return Block<T>(static_cast<T*>(checked_alloc_raw(count * sizeof(T))));
}

// As checked_alloc, but the bytes are left as the heap gives them: only for
// a buffer whose owner writes every byte before it reads it.
void* checked_alloc_unset_raw(std::size_t bytes);

template <typename T = std::uint8_t>
Block<T> checked_alloc_unset(std::size_t count) {
    return Block<T>(static_cast<T*>(checked_alloc_unset_raw(count * sizeof(T))));
}

template <typename T>
void release(Block<T>& block) {
    block.reset();
}

}  // namespace vel
