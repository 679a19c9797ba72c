// Arbitrary bytes as a packed ST program through its unpacker, by the run
// of carried_unpack_run.hpp; a rebuilt program starts with its header.
#include <cstddef>
#include <cstdint>

#include "carried_unpack_run.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/atari_st.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint16_t key = (data[0] & 2) ? 0x4B1D : 0;
    vel::TypeJob job;
    job.pack = vel::PackParams::for_method((data[0] & 1) ? 2 : 1, key, vel::KeyPlace::stored);
    job.unpack = vel::UnpackParams::with_key(key, vel::KeyPlace::stored);
    job.unpack.take_stored_key = (data[0] & 4) != 0;
    auto src = std::make_shared<vel::MemoryStream>(std::vector<std::uint8_t>(data + 1, data + size));
    auto dst = std::make_shared<vel::MemoryStream>();
    bool layout = false;
    try {
        layout = vel::packed_st_layout(*src);
        src->seek(0, vel::SeekFrom::start);
        const vel::TypeResult r = vel::unpack_st({*src, *dst}, job);
        const int s = r.status;
        // The lengths are those of the streams.
        if (r.packed_length != src->size() || r.unpacked_length != dst->size()) std::abort();
        if (s != vel::ST_OK && s != vel::ST_NOT_PACKED && s != vel::ST_PACKED_CRC && s != vel::ST_UNPACKED_CRC &&
            s != vel::ST_KEY_REQUIRED && s != vel::ST_WRONG_KEY)
            std::abort();
        // Anything but a packed file of this type's own is refused before a
        // byte is written; what is unpacked carries the type's stub.
        if (!layout && (s != vel::ST_NOT_PACKED || dst->size() != 0)) std::abort();
        if (s == vel::ST_OK && !vel::carried_stub(*src).of_type("ST")) std::abort();
        // A rebuilt program starts with its header.
        if (s == vel::ST_OK && dst->size() < 28) std::abort();
    } catch (const vel::FatalError& e) {
        if (e.code != vel::ERR_CANT_READ) std::abort();
    }
    return 0;
}
