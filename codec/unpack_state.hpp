// The state of one unpacking run: the input buffer through which the packed
// stream is read, the output buffer that holds the history and the fresh
// output, the key state and both bit readers. Shared by the block unpacker
// and the two decoders; nothing of it outlives the block.
//
// Input. The buffer holds a stretch of the block's packed stream and never
// anything of the source beyond it: reading is bounded by the header's packed
// length. Once the whole stream has been read, a few zero bytes stand behind
// its end, so that the method-1 reader may look at the bytes it is allowed to
// look at past the end (the high byte of a final half-filled bit word and the
// look-ahead word) without their values depending on what follows the block.
//
// Output. Offsets 0 to history-1 are history; fresh output starts at offset
// history. When the buffer is full, the fresh bytes are written to the
// destination (the running CRC is taken over them then) and the last
// history bytes move down to the bottom.
//
// Both buffers are sized to the block: 64 KB for small blocks, up to 128 KB
// for large ones, so that a large block moves its history and goes to the
// host file in few steps while both buffers stay in the processor's
// second-level cache (256 KB each measured slower, 64 KB too).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/progress.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

class UnpackState {
public:
    // The input buffer holds from kMinInput to kMaxInput bytes of the
    // packed stream.
    static constexpr std::size_t kMinInput = 65536;
    static constexpr std::size_t kMaxInput = 131072;
    // Unpacking always keeps 32 KB of history, whatever window the command
    // line chose: a method-1 stream may copy from that far back.
    static constexpr std::uint32_t kHistory = 0x8000;
    // Room for fresh output behind the history: from 32767 bytes (a 64 KB
    // buffer whose last byte is not used) to 96 KB.
    static constexpr std::size_t kMinFresh = 0x10000 - 1 - kHistory;
    static constexpr std::size_t kMaxFresh = 131072 - kHistory;
    // Zero bytes behind the end of the packed stream.
    static constexpr std::size_t kInputPad = 16;
    // Spare room behind both buffers for copies that run a few bytes over.
    static constexpr std::size_t kSlack = 64;

    UnpackState(Stream& source, Stream& dest, std::uint32_t packed_length,
                std::uint32_t unpacked_length, std::uint16_t key);
    UnpackState(const UnpackState&) = delete;
    UnpackState& operator=(const UnpackState&) = delete;

    // ---- input ----
    // ip is the next byte to be taken; bytes up to in_end may be read, of
    // which those before real_end belong to the packed stream.
    const std::uint8_t* ip;
    const std::uint8_t* in_end;
    const std::uint8_t* real_end;
    std::uint32_t packed_length;

    // True when the whole packed stream has been read into the buffer.
    bool exhausted() const { return loaded_ == packed_length; }
    // Moves the unread bytes from at (and up to 8 bytes before it, which the
    // method-1 reader may step back over) to the buffer's start and reads on
    // from the source. Returns where at's byte now stands; ip, in_end and
    // real_end are updated (ip is set to the returned pointer).
    const std::uint8_t* refill_input(const std::uint8_t* at);
    // Offset of p within the packed stream.
    std::uint64_t stream_offset(const std::uint8_t* p) const {
        return in_base_ + static_cast<std::uint64_t>(p - in_buf_.get());
    }

    // ---- output ----
    // op is the write position; out_limit() the end of the usable buffer.
    std::uint8_t* op;
    std::uint8_t* out_limit() const { return out_limit_; }
    // Writes the fresh bytes before at, keeps the last history bytes and
    // returns the new write position (op is set to it).
    std::uint8_t* flush_output(std::uint8_t* at);
    // Writes the fresh bytes before at; the end of a decoder.
    void finish_output(std::uint8_t* at);
    // Bytes still to be produced for the header's unpacked length.
    std::uint32_t left;
    std::uint32_t unpacked_length;
    // Running CRC-16 of the bytes written so far.
    std::uint16_t crc = 0;
    // Told how far the output has come, when set; the bytes written so far.
    Progress* progress = nullptr;
    std::uint32_t written = 0;

    // ---- key state and bit readers ----
    std::uint16_t key;
    // Method 1: the next bits of the bit sequence, bit 0 first, count1 of
    // them valid; ip stands behind the last bit word loaded.
    std::uint64_t bits1 = 0;
    unsigned count1 = 0;
    // Method 2: the bits left in the bit byte, from bit 31 down, followed
    // by a single marker bit; 0x80000000 when the byte is used up.
    std::uint32_t bits2 = 0x80000000u;
    // Set when the stream asked for bytes it does not hold.
    bool damaged = false;

    // The next byte of the packed stream; past its end the stream is
    // damaged and 0 is returned.
    std::uint8_t get_packed_byte();
    // Puts one byte out (the slow path; the decoders write the buffer
    // directly).
    void put_unpacked_byte(std::uint8_t b);
    // Copies a match of len bytes from dist back (dist at most kHistory) at
    // the write position at, byte by byte, writing the buffer out whenever it
    // fills; returns the new write position (op is set to it). The slow path
    // of a match that does not fit the buffer as it stands.
    std::uint8_t* copy_match_slow(std::uint8_t* at, std::uint32_t dist, std::uint32_t len);
    std::uint32_t get_bits_m1(unsigned n);
    std::uint32_t get_bits_m2(unsigned n);
    // n bits by the bit rule of the block's method.
    std::uint32_t get_flag_bits(int method, unsigned n) {
        return method == 2 ? get_bits_m2(n) : get_bits_m1(n);
    }

    // The method-1 reader's read position: behind the last bit word it has
    // taken a bit from. The bits already loaded beyond it are only read
    // ahead.
    static const std::uint8_t* m1_read_position(const std::uint8_t* at, unsigned count) {
        return at - 2 * (count >> 4);
    }
    // True when every bit the method-1 reader took lies inside the packed
    // stream: the last word taken may stick out by its high byte only when
    // none of that byte's bits were used.
    bool m1_within_stream(const std::uint8_t* at, unsigned count) const;

private:
    Stream& source_;
    Stream& dest_;
    std::size_t in_size_;
    std::size_t out_size_;
    Block<std::uint8_t> in_buf_;
    Block<std::uint8_t> out_buf_;
    std::uint8_t* out_limit_;
    std::uint64_t in_base_ = 0;  // offset of in_buf_[0] within the packed stream
    std::uint32_t loaded_ = 0;   // packed bytes read from the source so far
};

}  // namespace vel
