// Arbitrary programs through the PC packers. The first byte chooses the run:
//   bit 0     method 2 instead of 1
//   bit 1     a key
//   bit 2     the v option
//   bits 3-4  0, 1: the rest is the file as it stands (a COM program unless
//             it starts with "MZ"); 2, 3: an EXE is built around it: bytes
//             1-12 give the relocation count (byte 1, up to 255), extra
//             header paragraphs, a page-count skew, the minimum and maximum
//             memory, SS, SP and the entry point's low bytes, then come the
//             relocation entries, and the rest is the load image (with an
//             overlay of byte 2's high nibble times 16 bytes when bit 3 is 1).
// A program that is packed must unpack to one that loads as the original
// (the type's own check), and the packed EXE's header must give the stub the
// working place its contract promises. Aborts on any breach.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/packed_format.hpp"
#include "io/command_and_type.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "targets/pc_com.hpp"
#include "targets/pc_exe.hpp"
#include "targets/pc_work.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"
#include "fuzz_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using vel::fuzz::check;

std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

Bytes build_exe(const std::uint8_t* p, std::size_t n, bool overlay) {
    if (n < 12) return {};
    const std::uint32_t count = p[0];
    const std::size_t table_bytes = std::min<std::size_t>(4u * count, n - 12);
    const std::uint32_t entries = static_cast<std::uint32_t>(table_bytes / 4);
    const std::uint32_t header_paras = (0x1C + 4 * entries + 15) / 16 + (p[1] & 3);
    Bytes f(header_paras * 16u, 0);
    f[0] = 'M';
    f[1] = 'Z';
    put16(f, 6, entries);
    put16(f, 8, header_paras);
    put16(f, 0x0A, le16(Bytes(p + 3, p + 5), 0));
    put16(f, 0x0C, le16(Bytes(p + 5, p + 7), 0));
    put16(f, 0x0E, p[7]);
    put16(f, 0x10, p[8] << 8);
    put16(f, 0x14, p[9]);
    put16(f, 0x16, p[10]);
    put16(f, 0x18, 0x1C);
    std::copy(p + 12, p + 12 + 4 * entries, f.begin() + 0x1C);
    f.insert(f.end(), p + 12 + table_bytes, p + n);
    std::size_t end = f.size();
    if (overlay) end -= std::min<std::size_t>((p[1] >> 4) * 16u, end);
    end = std::max<std::size_t>(end, header_paras * 16u);
    // A skewed page count: declared beyond the file, or short of it.
    std::size_t declared = end + (p[2] & 1 ? 512u * (p[2] >> 5) : 0);
    put16(f, 2, declared % 512);
    put16(f, 4, (declared + 511) / 512);
    return f;
}

// The working place of the EXE stub, as the header and parameter area give
// it: the stub part's copy at SS:0 above the packed block, which moves only
// up; the stream's end above the image and its leeway; memory up to SS:SP.
void check_exe_layout(const Bytes& f, bool verify, int method) {
    const std::uint32_t ss = le16(f, 0x0E), sp = le16(f, 0x10), b = le16(f, 0x28);
    const std::uint32_t block_paras = le16(f, 0x2A), image_paras = le16(f, 0x2C);
    check(f.size() >= 32 + b + vel::kPackedHeaderSize && vel::has_magic(be32(f, 32 + b)));
    const std::uint32_t p = be32(f, 32 + b + 8) + vel::kPackedHeaderSize;
    const std::uint32_t d = be32(f, 32 + b + 4);
    check(block_paras == (p + 15) / 16 && image_paras == block_paras + b / 16);
    check(ss >= image_paras);
    check(sp == b + 128 + vel::pc_work_allowance(method, verify));
    const std::uint32_t stream_end = ss * 16 - (block_paras * 16 - p);
    check(stream_end >= d + f[32 + b + 16] + vel::pc_leeway_margin(method));
    const std::uint32_t last = le16(f, 2), pages = le16(f, 4);
    const std::uint32_t h = last ? (pages - 1) * 512 + last : pages * 512;
    check(h == 32 + b + p);
    check((h - 32 + 15) / 16 * 16 + std::uint32_t{le16(f, 0x0A)} * 16 >= ss * 16 + sp);
    check(le16(f, 0x0C) >= le16(f, 0x0A));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vel::fuzz::quiet_stdout();
    if (size < 2 || size > 200000) return 0;
    const std::uint8_t mode = data[0];
    const int method = (mode & 1) ? 2 : 1;
    const std::uint16_t key = (mode & 2) ? 0x2468 : 0;
    const bool verify = (mode & 4) != 0;
    Bytes file = ((mode >> 3) & 2) ? build_exe(data + 1, size - 1, (mode & 8) != 0) : Bytes(data + 1, data + size);
    if (file.empty()) return 0;

    // The job of "p -fp -m<method> [-k<key>] [-v]".
    vel::TypeJob job;
    job.pack = vel::PackParams::for_method(method, key, vel::KeyPlace::stored);
    job.unpack = vel::UnpackParams::with_key(key, vel::KeyPlace::stored);
    job.self_verify = verify;

    const bool exe = file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
    vel::MemoryStream src(file);
    vel::MemoryStream dst;
    vel::MemoryStream work;
    vel::TypeHandlers h = vel::type_handlers(vel::TYPE_PC, exe);
    const vel::TypeResult r = h.pack({src, dst, &work}, job);
    const int status = r.status;
    check(status == vel::ST_OK || status == vel::ST_OVERLAY || status == vel::ST_CANT_PACK);
    check(exe || status != vel::ST_OVERLAY);
    if (status != vel::ST_CANT_PACK) {
        src.seek(0, vel::SeekFrom::start);
        dst.seek(0, vel::SeekFrom::start);
        check(h.check({src, dst}, job));
        const Bytes packed = dst.contents();
        check(r.packed_length == packed.size() && r.unpacked_length == file.size());
        if (exe) {
            check_exe_layout(packed, verify, method);
        } else {
            // The COM stub finds its block right behind itself.
            const std::uint32_t n = r.stub_length;
            check(packed.size() > n + vel::kPackedHeaderSize && vel::has_magic(be32(packed, n)));
        }
    }
    return 0;
}
