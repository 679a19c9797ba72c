// Arbitrary bytes through the PC unpackers, EXE and COM alike (whatever the
// first two bytes say). The first byte chooses the run: bit 0 a key is given,
// bit 1 the verify command instead of unpack; the rest is the file. An EXE the unpacker reports as good must be one that
// a loader can read. Aborts on any breach; fatal errors are a clean end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/command_and_type.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pc_com.hpp"
#include "targets/pc_exe.hpp"
#include "fuzz_support.hpp"
#include "targets/type_handlers.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using vel::fuzz::check;

// Runs one unpacker on the file; the status, and the output. The result's
// lengths are those of the file and the output, and a file unpacked names
// the method of its block.
int run(vel::TypeWorker unpack, const vel::TypeJob& job, const Bytes& file, Bytes& out) {
    vel::MemoryStream src(file);
    vel::MemoryStream dst;
    int status = -1;
    try {
        const vel::TypeResult r = unpack({src, dst}, job);
        status = r.status;
        check(r.packed_length == file.size() && r.unpacked_length == dst.size());
        if (status == vel::ST_OK) check(r.method && *r.method >= 0 && *r.method <= 2);
    } catch (const vel::FatalError&) {
        status = -1;
    }
    out = dst.contents();
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vel::fuzz::quiet_stdout();
    if (size < 1 || size > 300000) return 0;
    const std::uint8_t mode = data[0];
    const Bytes file(data + 1, data + size);

    vel::TypeJob job;
    job.unpack = vel::UnpackParams::with_key((mode & 1) ? 0x5A3C : 0, vel::KeyPlace::stored);
    job.unpack.take_stored_key = (mode & 2) != 0;

    Bytes out;
    int status = run(vel::unpack_exe, job, file, out);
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
    status = run(vel::unpack_com, job, file, out);
    check(status >= -1 && status <= vel::ST_NOT_UPDATED);
    if (status == vel::ST_OK) check(stub.of_type("COM"));
    if (status != vel::ST_OK && status != vel::ST_UNPACKED_CRC && status != -1) check(out.empty());
    return 0;
}
