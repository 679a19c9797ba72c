// A stream that keeps nothing of what is written to it but its length and its
// CRC-16: the output side of checking that packed data unpacks to a source.
#pragma once

#include <cstdint>
#include <memory>

#include "io/stream.hpp"

namespace vel {

class CrcSinkStream final : public Stream {
public:
    CrcSinkStream();
    std::size_t write(const void* buf, std::size_t count) override;
    void seek(std::int64_t, SeekFrom) override {}
    std::uint64_t tell() override;
    std::uint64_t size() override { return tell(); }
    bool flush() override;

    std::uint64_t length();
    std::uint16_t crc();

private:
    int underflow() override { return -1; }
    bool overflow(std::uint8_t b) override;
    void drain();

    static constexpr std::size_t kWindow = 65536;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::uint64_t drained_ = 0;
    std::uint16_t crc_ = 0;
};

}  // namespace vel
