// Arbitrary bytes as an Amiga load file. The first byte picks the run: the
// method (bit 0), a key (bit 1), the verify command (bit 2), and (bit 3)
// packing instead of unpacking. Unpacking must end with a status or the
// fatal read error. Packing must too; and whatever it accepts and the check
// passes (as unpacking to the input again, symbols, debug blocks and BSS id
// flags aside), the unpacker must rebuild without complaint.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/amiga_hunks.hpp"
#include "targets/stub_library.hpp"
#include "fuzz_support.hpp"
#include "targets/stub_name.hpp"

namespace {

// A stand-in of the AM stubs' shape (0x3E9, its size, code, 0x3F2) under
// the name the run's options give.
vel::Stub shaped_stub(int method, bool keyed) {
    return {vel::stub_name("AM", method, keyed, false),
            {0, 0, 3, 0xE9, 0, 0, 0, 2, 0x4E, 0x71, 0x4E, 0x71, 0x4E, 0x75, 0x4E, 0x71, 0, 0, 3, 0xF2}};
}

bool unpack_status(int s) { return vel::fuzz::is_file_unpack_status(s) || s == vel::ST_UNEXPECTED_HUNK; }

void pack_run(const std::vector<std::uint8_t>& input, const vel::TypeJob& job) {
    vel::MemoryStream src(input);
    vel::MemoryStream dst;
    vel::MemoryStream work;
    const int s = vel::pack_amiga({src, dst, &work}, job).status;
    if (s != vel::ST_OK && s != vel::ST_CANT_PACK && s != vel::ST_OVERLAY_HUNK && s != vel::ST_UNEXPECTED_HUNK)
        std::abort();
    if (s != vel::ST_OK) return;
    // From here on nothing may fail: the file was read whole.
    try {
        src.seek(0, vel::SeekFrom::start);
        dst.seek(0, vel::SeekFrom::start);
        // The check refuses what no loader could take (the driver then
        // keeps the source); what it passes unpacks again.
        if (!vel::check_amiga({src, dst}, job)) return;
        // The packed file through the unpacker of the u command.
        vel::MemoryStream packed(dst.contents());
        vel::MemoryStream unpacked;
        if (vel::unpack_amiga({packed, unpacked}, job).status != vel::ST_OK) std::abort();
    } catch (const vel::FatalError&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vel::fuzz::quiet_stdout();
    if (size < 1) return 0;
    const bool packing = (data[0] & 8) != 0;
    const int method = (data[0] & 1) ? 2 : 1;
    const std::uint16_t key = (data[0] & 2) ? 0x4B1D : 0;
    vel::TypeJob job;
    job.pack = vel::PackParams::for_method(method, key, vel::KeyPlace::stored);
    job.unpack = vel::UnpackParams::with_key(key, vel::KeyPlace::stored);
    job.unpack.take_stored_key = !packing && (data[0] & 4) != 0;
    job.stub = shaped_stub(method, key != 0);
    const std::vector<std::uint8_t> input(data + 1, data + size);
    try {
        if (packing) {
            pack_run(input, job);
        } else {
            vel::MemoryStream src(input);
            vel::MemoryStream dst;
            if (!unpack_status(vel::unpack_amiga({src, dst}, job).status)) std::abort();
        }
    } catch (const vel::FatalError& e) {
        if (e.code != vel::ERR_CANT_READ) std::abort();
    }
    return 0;
}
