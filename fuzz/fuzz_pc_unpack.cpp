// Arbitrary bytes through the PC unpackers, EXE and COM alike (whatever the
// first two bytes say). The first byte chooses the run: bit 0 a key is given,
// bit 1 the verify command instead of unpack, bit 2 the window of option m2;
// the rest is the file. An EXE the unpacker reports as good must be one that
// a loader can read. Aborts on any breach; fatal errors are a clean end.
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
#include "targets/carried_stub.hpp"
#include "targets/pc_com.hpp"
#include "targets/pc_exe.hpp"
#include "fuzz_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using vel::fuzz::check;

// Runs one unpacker on the file; the status, and the output.
int run(int (*unpack)(), const Bytes& file, Bytes& out) {
    vel::reset_slots();
    auto src = std::make_shared<vel::MemoryStream>(file);
    auto dst = std::make_shared<vel::MemoryStream>();
    vel::slots.source_stream = src;
    vel::slots.source_path = "PROG";
    vel::slots.dest_stream = dst;
    vel::slots.dest_path = "QZVTEMP2.$$$";
    int status = -1;
    try {
        status = unpack();
    } catch (const vel::FatalError&) {
        status = -1;
    }
    out = dst->contents();
    vel::reset_slots();
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vel::fuzz::quiet_stdout();
    if (size < 1 || size > 300000) return 0;
    const std::uint8_t mode = data[0];
    const Bytes file(data + 1, data + size);

    vel::reset_run_state();
    vel::settings.file_type = vel::TYPE_PC;
    vel::settings.command = (mode & 2) ? vel::CMD_VERIFY : vel::CMD_UNPACK;
    vel::settings.key = (mode & 1) ? 0x5A3C : 0;
    vel::settings.window_size = (mode & 4) ? 4096 : 32768;

    Bytes out;
    int status = run(vel::unpack_exe, file, out);
    check(status >= -1 && status <= vel::ST_NOT_UPDATED);
    vel::MemoryStream packed(file);
    const vel::CarriedStub stub = vel::carried_stub(packed);
    if (status == vel::ST_OK) {
        vel::ExeLayout layout;
        check(vel::read_exe_layout(out, layout));
        check(out.size() >= 512 && out[0] == 'M' && out[1] == 'Z');
        // Only a file that carries an EXE stub unpacks as an EXE.
        check(stub.of_type("EXE"));
    }
    // The key in force comes back unchanged.
    check(vel::settings.key == ((mode & 1) ? 0x5A3C : 0));

    status = run(vel::unpack_com, file, out);
    check(status >= -1 && status <= vel::ST_NOT_UPDATED);
    if (status == vel::ST_OK) check(stub.of_type("COM"));
    if (status != vel::ST_OK && status != vel::ST_UNPACKED_CRC && status != -1) check(out.empty());
    return 0;
}
