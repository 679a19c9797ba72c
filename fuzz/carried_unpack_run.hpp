// The run that the unpack fuzzers of the stub-carrying program types share:
// arbitrary bytes as a packed file through the type's unpacker. The first
// byte picks the method of the run (bit 0), a key (bit 1) and whether the
// key stored in the file is taken (bit 2). The run must end with an
// unpacking status or the fatal read error, never more; the result's
// lengths are those of the streams; anything but a packed file of the
// type's own is refused before a byte is written, and what is unpacked
// carries the type's stub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "codec/packed_format.hpp"
#include "fuzz_support.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/carried_stub.hpp"
#include "targets/type_handlers.hpp"

namespace vel::fuzz {

struct CarriedType {
    bool (*packed_layout)(Stream& in, const Stub* run_stub);
    TypeWorker unpack;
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
    const std::uint16_t key = (data[0] & 2) ? 0x4B1D : 0;
    TypeJob job;
    job.pack = PackParams::for_method((data[0] & 1) ? 2 : 1, key, KeyPlace::stored);
    job.unpack = UnpackParams::with_key(key, KeyPlace::stored);
    job.unpack.take_stored_key = (data[0] & 4) != 0;
    MemoryStream src(Bytes(data + 1, data + size));
    MemoryStream dst;
    try {
        const bool layout = type.packed_layout(src, nullptr);
        src.seek(0, SeekFrom::start);
        const TypeResult r = type.unpack({src, dst}, job);
        const int s = r.status;
        check(r.packed_length == src.size() && r.unpacked_length == dst.size());
        check(is_file_unpack_status(s));
        check(layout || (s == ST_NOT_PACKED && dst.size() == 0));
        if (s == ST_OK) check(carried_stub(src).of_type(type.stub_type));
        return CarriedOutcome{s, dst.contents()};
    } catch (const FatalError& e) {
        check(e.code == ERR_CANT_READ);
    }
    return std::nullopt;
}

}  // namespace vel::fuzz
