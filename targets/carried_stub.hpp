// Which of the library's stubs a file carries: the stub's bytes at the place
// where the packer of its type puts them, the bytes that packer patches
// passed over. This tells a packed program from any other file, and a packed
// program of one type from one of another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/stream.hpp"
#include "targets/stub_library.hpp"

namespace vel {

struct CarriedStub {
    std::string name;          // the library's name of the stub; empty when none
    std::uint32_t at = 0;      // offset of the stub's first byte in the file
    std::uint32_t length = 0;  // the stub's length
    std::vector<std::uint8_t> bytes;  // the stub as the library holds it

    explicit operator bool() const { return !name.empty(); }
    // The stub is one of the type whose names begin with prefix ("EXE", "AM").
    bool of_type(const char* prefix) const;
    // The method digit of its name, and whether it is a K (keyed) and a V
    // (verifying) stub.
    int method() const;
    bool keyed() const;
    bool verifying() const;
};

// The stub the first size bytes of a file carry, of those of the library
// and the run's stub when one is given (size may be less than the file's
// length; a stub not wholly within them is not found).
CarriedStub carried_stub(const std::uint8_t* file, std::size_t size, const Stub* run_stub = nullptr);
// The same for a stream, read from its start; its position is kept.
CarriedStub carried_stub(Stream& s, const Stub* run_stub = nullptr);

// True when the block whose header stands at the stream's position suits
// the stub: the stub's method, and a stored key exactly when the stub is a K
// stub. The position is kept.
bool block_suits_stub(Stream& s, const CarriedStub& stub);

}  // namespace vel
