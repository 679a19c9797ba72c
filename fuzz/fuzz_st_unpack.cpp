// Arbitrary bytes as a packed ST program through its unpacker: the
// header search and the block's unpacking must end with a status or the
// fatal read error, never more. The first byte picks the method of the run
// (bit 0), a key (bit 1) and the verify command (bit 2).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cli/run_settings.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "io/stream_slots.hpp"
#include "targets/atari_st.hpp"
#include "targets/carried_stub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool ready = (std::freopen("/dev/null", "w", stdout), true);
    (void)ready;
    if (size < 1) return 0;
    vel::reset_run_state();
    vel::settings.file_type = vel::TYPE_ST;
    vel::settings.method = static_cast<std::int16_t>((data[0] & 1) ? 2 : 1);
    vel::settings.key = (data[0] & 2) ? 0x4B1D : 0;
    vel::settings.command = (data[0] & 4) ? vel::CMD_VERIFY : vel::CMD_UNPACK;
    vel::reset_slots();
    auto src = std::make_shared<vel::MemoryStream>(std::vector<std::uint8_t>(data + 1, data + size));
    auto dst = std::make_shared<vel::MemoryStream>();
    vel::slots.source_stream = src;
    vel::slots.dest_stream = dst;
    bool layout = false;
    try {
        layout = vel::packed_st_layout(*src);
        src->seek(0, vel::SeekFrom::start);
        int s = vel::unpack_st();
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
    vel::reset_slots();
    return 0;
}
