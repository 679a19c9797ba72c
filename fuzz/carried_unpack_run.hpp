// The run that the unpack fuzzers of the stub-carrying program types share:
// arbitrary bytes as a packed file through the type's unpacker. The first
// byte picks the method of the run (bit 0), a key (bit 1) and the verify
// command (bit 2). The run must end with an unpacking status or the fatal
// read error, never more; anything but a packed file of the type's own is
// refused before a byte is written, and what is unpacked carries the type's
// stub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cli/run_settings.hpp"
#include "fuzz_support.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "cli/run_slots.hpp"
#include "targets/carried_stub.hpp"

namespace vel::fuzz {

struct CarriedType {
    std::uint16_t file_type;
    bool (*packed_layout)(Stream&);
    int (*unpack)();
    const char* stub_type;
};

struct CarriedOutcome {
    int status;
    Bytes output;
};

// The outcome of the run; none after the fatal read error.
inline std::optional<CarriedOutcome> run_carried_unpack(const CarriedType& type, const std::uint8_t* data,
                                                         std::size_t size) {
    quiet_stdout();
    reset_run_state();
    settings.file_type = type.file_type;
    settings.method = static_cast<std::int16_t>((data[0] & 1) ? 2 : 1);
    settings.key = (data[0] & 2) ? 0x4B1D : 0;
    settings.command = (data[0] & 4) ? CMD_VERIFY : CMD_UNPACK;
    reset_slots();
    auto src = std::make_shared<MemoryStream>(Bytes(data + 1, data + size));
    auto dst = std::make_shared<MemoryStream>();
    slots.source_stream = src;
    slots.dest_stream = dst;
    std::optional<CarriedOutcome> outcome;
    try {
        const bool layout = type.packed_layout(*src);
        src->seek(0, SeekFrom::start);
        const int s = type.unpack();
        check(is_file_unpack_status(s));
        check(layout || (s == ST_NOT_PACKED && dst->size() == 0));
        if (s == ST_OK) check(carried_stub(*src).of_type(type.stub_type));
        outcome = CarriedOutcome{s, dst->contents()};
    } catch (const FatalError& e) {
        check(e.code == ERR_CANT_READ);
    }
    reset_slots();
    return outcome;
}

}  // namespace vel::fuzz
