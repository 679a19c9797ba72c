// How far the packer or the unpacker has come through a block, told to
// whoever shows it. The codec prints nothing itself.
#pragma once

#include <cstdint>

namespace vel {

class Progress {
public:
    virtual ~Progress() = default;
    // A block of total bytes is begun; then done bytes of it are dealt with
    // (done rises, at most total); then it is finished.
    virtual void begin(std::uint32_t total) = 0;
    virtual void advance(std::uint32_t done, std::uint32_t total) = 0;
    virtual void end() = 0;
};

}  // namespace vel
