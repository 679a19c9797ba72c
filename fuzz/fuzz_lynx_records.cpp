// Arbitrary bytes as a Lynx record file, through both walks. Unpacking must
// end with a status or the fatal read error, never more, and never take a
// file that carries a stub of ours; packing must give a
// file that unpacks to the input, unless the input ran out inside a record
// (the fatal read error, which nothing else may raise). The first byte picks
// the method (bit 0) and whether the bytes are unpacked as they are (bit 1)
// or packed first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/carried_stub.hpp"
#include "targets/lynx.hpp"
#include "fuzz_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using vel::fuzz::check;

// True when some type-1 record's data begins with the packed-data magic:
// kept unchanged, it is taken for a block when unpacking, as the format says.
bool looks_packed_somewhere(const Bytes& f) {
    std::size_t at = 0;
    while (at < f.size()) {
        switch (f[at]) {
            case 0: at += 1; break;
            case 3: at += 3; break;
            case 1: {
                if (at + 6 > f.size()) return false;
                std::size_t n = f[at + 4] | (f[at + 5] << 8);
                at += 6;
                if (at + 3 <= f.size() && f[at] == 'Q' && f[at + 1] == 'Z' && f[at + 2] == 'V') return true;
                at += n;
                break;
            }
            default: return false;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    vel::fuzz::quiet_stdout();
    const int method = (data[0] & 1) ? 2 : 1;
    Bytes input(data + 1, data + size);
    const vel::PackParams params = vel::PackParams::for_method(method, 0, vel::KeyPlace::stored);

    if (data[0] & 2) {
        vel::MemoryStream in(input), out;
        try {
            int status = vel::unpack_lynx(in, out, vel::UnpackParams::matching(params));
            check(status == vel::ST_OK || status == vel::ST_NOT_PACKED || status == vel::ST_PACKED_CRC ||
                  status == vel::ST_UNPACKED_CRC || status == vel::ST_KEY_REQUIRED);
            // A file that carries a stub of ours is no record file.
            if (status == vel::ST_OK) check(!vel::carried_stub(in));
        } catch (const vel::FatalError& e) {
            check(e.code == vel::ERR_CANT_READ);
        }
        return 0;
    }

    vel::TypeJob job;
    job.pack = params;
    job.unpack = vel::UnpackParams::matching(params);
    vel::MemoryStream src(input), dst, work;
    bool cut_short = false;
    try {
        check(vel::pack_lynx({src, dst, &work}, job).status == vel::ST_OK);
    } catch (const vel::FatalError& e) {
        check(e.code == vel::ERR_CANT_READ);
        cut_short = true;
    }
    if (!cut_short) {
        vel::MemoryStream packed(dst.contents()), rebuilt;
        vel::MemoryStream original(input);
        if (!looks_packed_somewhere(input) && !vel::carried_stub(original)) {
            check(vel::unpack_lynx(packed, rebuilt, vel::UnpackParams::matching(params)) == vel::ST_OK);
            check(rebuilt.contents() == input);
        }
    }
    return 0;
}
