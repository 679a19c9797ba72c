/*
 * Folds written bytes into a running CRC-16 and a length: single bytes gather in a window first,
 * block writes go straight in. Asking for the length or the CRC drains the window beforehand.
 */
#include "codec/crc_sink_stream.hpp"

#include <algorithm>

#include "codec/crc16.hpp"

namespace vel {

CrcSinkStream::CrcSinkStream() : buf_(new std::uint8_t[kWindow]) {
    cur_ = rend_ = buf_.get();
    wend_ = buf_.get() + kWindow;
}

void CrcSinkStream::drain() {
    std::size_t n = static_cast<std::size_t>(cur_ - buf_.get());
    crc_ = crc16_update(buf_.get(), static_cast<std::uint32_t>(n), crc_);
    drained_ += n;
    cur_ = rend_ = buf_.get();
}

bool CrcSinkStream::overflow(std::uint8_t b) {
    drain();
    *cur_++ = b;
    return true;
}

std::size_t CrcSinkStream::write(const void* buf, std::size_t count) {
    // Bytes still in the window were written earlier, so they must enter the CRC before this
    // block.
    drain();
    const auto* p = static_cast<const std::uint8_t*>(buf);
    std::size_t left = count;
    while (left) {
        // crc16_update takes a 32-bit count, so 5 GiB goes in as five pieces of 1 GiB.
        std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::size_t>(left, 1u << 30));
        crc_ = crc16_update(p, piece, crc_);
        p += piece;
        left -= piece;
    }
    drained_ += count;
    return count;
}

std::uint64_t CrcSinkStream::tell() { return drained_ + static_cast<std::size_t>(cur_ - buf_.get()); }

bool CrcSinkStream::flush() {
    drain();
    return true;
}

std::uint64_t CrcSinkStream::length() {
    drain();
    return drained_;
}

std::uint16_t CrcSinkStream::crc() {
    drain();
    return crc_;
}

}  // namespace vel
