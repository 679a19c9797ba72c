#include "codec/block_unpacker.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/byte_access.hpp"
#include "codec/crc16.hpp"
#include "codec/method1_decoder.hpp"
#include "codec/method2_decoder.hpp"
#include "codec/packed_format.hpp"
#include "codec/unpack_state.hpp"
#include "io/stream_helpers.hpp"

namespace vel {

// ---- the state of one run -------------------------------------------------------

UnpackState::UnpackState(Stream& source, Stream& dest, std::uint32_t packed_length_,
                         std::uint32_t unpacked_length_, std::uint16_t key_)
    : packed_length(packed_length_),
      left(unpacked_length_),
      unpacked_length(unpacked_length_),
      key(key_),
      source_(source),
      dest_(dest),
      in_size_(std::clamp<std::size_t>(packed_length_, kMinInput, kMaxInput)),
      out_size_(kHistory + std::clamp<std::size_t>(std::size_t{unpacked_length_} + 1, kMinFresh, kMaxFresh)),
      // Neither buffer is cleared as a whole: every byte a decoder reads
      // has been written before in this run. Input: the decoders read only
      // below in_end, whose bytes come from the source (below real_end) or
      // are the zero pad behind the stream's end, and the literal copies
      // that look up to 15 bytes past real_end land in that pad or, while
      // the stream is not all read (real_end is then the buffer's end), in
      // the slack, zeroed below. Output: a match copies only from bytes
      // this block has put out (both decoders refuse a distance reaching
      // before them), and its pieces read nothing they have not written
      // first (codec/match_copy.hpp); the history moved down at a flush may
      // carry unwritten bytes from before the first output, which nothing
      // reads for the same reason; the CRC and the destination take only
      // the fresh bytes put out.
      in_buf_(checked_alloc_unset(in_size_ + kSlack)),
      out_buf_(checked_alloc_unset(out_size_ + kSlack)),
      out_limit_(out_buf_.get() + out_size_) {
    // The slack behind both buffers has fixed values, so that an overrun
    // copy never depends on what the heap left there.
    std::memset(in_buf_.get() + in_size_, 0, kSlack);
    std::memset(out_buf_.get() + out_size_, 0, kSlack);
    op = out_buf_.get() + kHistory;
    ip = real_end = in_end = in_buf_.get();
    refill_input(ip);
}

const std::uint8_t* UnpackState::refill_input(const std::uint8_t* at) {
    std::uint8_t* base = in_buf_.get();
    if (exhausted() && in_end != base) return at;
    std::size_t back = std::min<std::size_t>(8, static_cast<std::size_t>(at - base));
    const std::uint8_t* keep = at - back;
    std::size_t kept = keep < real_end ? static_cast<std::size_t>(real_end - keep) : 0;
    if (kept) std::memmove(base, keep, kept);
    in_base_ += static_cast<std::uint64_t>(keep - base);
    std::uint32_t n = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(packed_length - loaded_, in_size_ - kept));
    if (n) read_block(base + kept, n, source_);
    loaded_ += n;
    real_end = in_end = base + kept + n;
    if (exhausted()) {
        std::memset(base + kept + n, 0, kInputPad);
        in_end = real_end + kInputPad;
    }
    ip = base + back;
    return ip;
}

std::uint8_t* UnpackState::flush_output(std::uint8_t* at) {
    std::uint8_t* fresh = out_buf_.get() + kHistory;
    std::size_t n = static_cast<std::size_t>(at - fresh);
    if (n) {
        crc = crc16_sliced(fresh, n, crc);
        write_block(fresh, static_cast<std::uint32_t>(n), dest_);
        std::memmove(out_buf_.get(), at - kHistory, kHistory);
        written += static_cast<std::uint32_t>(std::min<std::size_t>(n, unpacked_length - written));
        if (progress) progress->advance(written, unpacked_length);
    }
    op = fresh;
    return fresh;
}

void UnpackState::finish_output(std::uint8_t* at) {
    std::uint8_t* fresh = out_buf_.get() + kHistory;
    std::size_t n = static_cast<std::size_t>(at - fresh);
    if (n) {
        crc = crc16_sliced(fresh, n, crc);
        write_block(fresh, static_cast<std::uint32_t>(n), dest_);
    }
    op = fresh;
}

std::uint8_t UnpackState::get_packed_byte() {
    if (ip >= real_end) {
        if (!exhausted()) refill_input(ip);
        if (ip >= real_end) {
            damaged = true;
            return 0;
        }
    }
    return *ip++;
}

void UnpackState::put_unpacked_byte(std::uint8_t b) {
    if (op == out_limit()) flush_output(op);
    *op++ = b;
}

std::uint8_t* UnpackState::copy_match_slow(std::uint8_t* at, std::uint32_t dist, std::uint32_t len) {
    for (std::uint32_t i = 0; i < len; ++i) {
        if (at == out_limit_) at = flush_output(at);
        *at = *(at - dist);
        ++at;
    }
    op = at;
    return at;
}

std::uint32_t UnpackState::get_bits_m1(unsigned n) {
    if (count1 < n) {
        if (in_end - ip < 8) {
            if (!exhausted()) refill_input(ip);
            if (in_end - ip < 8) {
                damaged = true;
                return 0;
            }
        }
        bits1 |= load_le64(ip) << count1;
        unsigned words = (63 - count1) >> 4;
        ip += 2 * words;
        count1 += 16 * words;
    }
    std::uint32_t v = static_cast<std::uint32_t>(bits1 & ((1u << n) - 1));
    bits1 >>= n;
    count1 -= n;
    return v;
}

std::uint32_t UnpackState::get_bits_m2(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (bits2 == 0x80000000u) bits2 = static_cast<std::uint32_t>(get_packed_byte()) << 24 | 0x00800000u;
        v = v << 1 | bits2 >> 31;
        bits2 <<= 1;
    }
    return v;
}

bool UnpackState::m1_within_stream(const std::uint8_t* at, unsigned count) const {
    std::uint64_t end = stream_offset(m1_read_position(at, count));
    if ((count & 15) >= 8) --end;  // the high byte of the last word was not used
    return end <= packed_length;
}

// ---- the block ----------------------------------------------------------------

namespace {
// Blocks that unpack to fewer bytes are done before a figure could be read.
constexpr std::uint32_t kProgressFrom = 256 * 1024;
}  // namespace

UnpackResult unpack_block(Stream& source, Stream& dest, const UnpackParams& params) {
    std::uint64_t block_start = source.tell();
    std::uint32_t first = read_long_be(source);
    int method = static_cast<int>(first & 3);
    std::uint32_t unpacked_length = read_long_be(source);

    if (method == 0) {
        copy_region(source, dest, unpacked_length);
        return {ST_OK, unpacked_length, 0};
    }

    std::uint32_t packed_length = read_long_be(source);
    std::uint16_t unpacked_crc = read_word_be(source);
    std::uint16_t packed_crc = read_word_be(source);
    read_byte(source);  // leeway and chunk count: the stubs' business
    read_byte(source);

    // A block whose total size no 32-bit length can hold cannot stand in any
    // source the formats describe.
    if (packed_length > std::numeric_limits<std::uint32_t>::max() - kPackedHeaderSize) fail_read(source);

    if (crc16_region(source, packed_length) != packed_crc) return {ST_PACKED_CRC, packed_length, method};

    int status = ST_OK;
    std::uint16_t result_crc = 0;
    // Large blocks show how far they are, as packing does.
    Progress* progress = unpacked_length >= kProgressFrom ? params.progress : nullptr;
    if (progress) progress->begin(unpacked_length);
    {
        UnpackState st(source, dest, packed_length, unpacked_length, params.key);
        st.progress = progress;
        std::uint16_t key = params.key;

        st.get_flag_bits(method, 1);  // spare flag
        bool key_flag = st.get_flag_bits(method, 1) != 0;
        if (key_flag) {
            if (params.key_place == KeyPlace::stored) {
                std::uint16_t stored = static_cast<std::uint16_t>(st.get_flag_bits(method, 16));
                if (params.take_stored_key && key == 0) key = stored;
                if (key != 0 && key != stored) status = ST_WRONG_KEY;
            }
            if (key == 0) status = ST_KEY_REQUIRED;
        } else {
            key = 0;
        }

        if (status == ST_OK) {
            st.key = key;
            if (method == 1) status = unpack_method1(st);
            if (method == 2) status = unpack_method2(st);
            // A method value of 3 names no method: nothing is decoded.
        }
        result_crc = st.crc;
    }
    if (progress) progress->end();

    std::uint32_t packed_size = packed_length + kPackedHeaderSize;
    source.seek(static_cast<std::int64_t>(block_start + packed_size), SeekFrom::start);
    if (status != ST_OK) return {status, packed_size, method};
    if (result_crc != unpacked_crc) return {ST_UNPACKED_CRC, packed_size, method};
    return {ST_OK, packed_size, method};
}

bool holds_block_header(Stream& s) {
    const std::uint64_t length = s.size();
    if (length < kStoredHeaderSize) return false;
    const std::uint64_t pos = s.tell();
    s.seek(0, SeekFrom::start);
    const std::uint32_t first = read_long_be(s);
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    const bool stored = has_magic(first) && (first & 3) == 0;
    return stored || length >= kPackedHeaderSize;
}

}  // namespace vel
