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

#include "cli/run_settings.hpp"
#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "io/stream_slots.hpp"
#include "targets/amiga_hunks.hpp"
#include "targets/stub_library.hpp"
#include "fuzz_support.hpp"

namespace {

// A stand-in of the AM stubs' shape: 0x3E9, its size, code, 0x3F2.
void hold_shaped_stub() {
    static const std::uint8_t stub[] = {0, 0, 3, 0xE9, 0, 0, 0, 2, 0x4E, 0x71, 0x4E, 0x71,
                                        0x4E, 0x75, 0x4E, 0x71, 0, 0, 3, 0xF2};
    vel::stub_buffer.bytes[0] = 0;
    vel::stub_buffer.bytes[1] = sizeof stub;
    std::copy(stub, stub + sizeof stub, vel::stub_buffer.body());
    vel::stub_buffer.held = vel::settings.stub_name;
}

bool unpack_status(int s) { return vel::fuzz::is_file_unpack_status(s) || s == vel::ST_UNEXPECTED_HUNK; }

void pack_run(const std::vector<std::uint8_t>& input) {
    auto src = std::make_shared<vel::MemoryStream>(input);
    auto dst = std::make_shared<vel::MemoryStream>();
    vel::slots.source_stream = src;
    vel::slots.dest_stream = dst;
    vel::slots.temp1_stream = std::make_shared<vel::MemoryStream>();
    const int s = vel::pack_amiga();
    if (s != vel::ST_OK && s != vel::ST_CANT_PACK && s != vel::ST_OVERLAY_HUNK && s != vel::ST_UNEXPECTED_HUNK)
        std::abort();
    if (s != vel::ST_OK) return;
    // From here on nothing may fail: the file was read whole.
    try {
        src->seek(0, vel::SeekFrom::start);
        dst->seek(0, vel::SeekFrom::start);
        // The check refuses what no loader could take (the driver then
        // keeps the source); what it passes unpacks again.
        if (!vel::check_amiga()) return;
        // The packed file through the unpacker of the u command.
        const std::vector<std::uint8_t> packed = dst->contents();
        vel::settings.command = vel::CMD_UNPACK;
        vel::slots.source_stream = std::make_shared<vel::MemoryStream>(packed);
        vel::slots.dest_stream = std::make_shared<vel::MemoryStream>();
        if (vel::unpack_amiga() != vel::ST_OK) std::abort();
    } catch (const vel::FatalError&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vel::fuzz::quiet_stdout();
    if (size < 1) return 0;
    const bool packing = (data[0] & 8) != 0;
    vel::reset_run_state();
    vel::settings.file_type = vel::TYPE_AMIGA;
    vel::settings.method = static_cast<std::int16_t>((data[0] & 1) ? 2 : 1);
    vel::settings.window_size = vel::settings.method == 2 ? 4096 : 32768;
    vel::settings.max_match = vel::settings.method == 2 ? 255 : 4096;
    vel::settings.key = (data[0] & 2) ? 0x4B1D : 0;
    vel::settings.command = packing ? vel::CMD_PACK : (data[0] & 4) ? vel::CMD_VERIFY : vel::CMD_UNPACK;
    // A stand-in stub under the name the run's options give.
    vel::settings.stub_name = std::string("AM_") + (vel::settings.method == 2 ? "2" : "1") +
                              (vel::settings.key ? "K" : "") + ".BIN";
    hold_shaped_stub();
    vel::reset_slots();
    const std::vector<std::uint8_t> input(data + 1, data + size);
    try {
        if (packing) {
            pack_run(input);
        } else {
            vel::slots.source_stream = std::make_shared<vel::MemoryStream>(input);
            vel::slots.dest_stream = std::make_shared<vel::MemoryStream>();
            if (!unpack_status(vel::unpack_amiga())) std::abort();
        }
    } catch (const vel::FatalError& e) {
        if (e.code != vel::ERR_CANT_READ) std::abort();
    }
    vel::reset_slots();
    return 0;
}
