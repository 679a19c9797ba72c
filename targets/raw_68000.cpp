#include "targets/stub_reach.hpp"
#include "targets/raw_68000.hpp"

#include <algorithm>
#include <vector>

#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/codec_params.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"
#include "targets/carried_stub.hpp"
#include "targets/stub_library.hpp"

namespace vel {

std::uint32_t m68000_work_allowance(const TypeJob& job, std::uint32_t stub_length) {
    // Margin and rounding (at most 3), the decoder copy (less than the stub),
    // the code tables (method 1) and the CRC table (V).
    std::uint32_t work = 3 + stub_length;
    if (job.pack.method == 1) work += 144;
    if (job.self_verify) work += 512;
    return work;
}

namespace {

Status pack_68000_to(Stream& in, Stream& out, Stream& work, const TypeJob& job, const Stub& stub) {
    const std::uint32_t length = file_length(in);
    // Nothing would be packed: the output would be the stub alone.
    if (length <= kPackedHeaderSize) return ST_CANT_PACK;
    const std::uint32_t n = stub.length();
    write_block(stub.body(), n, out);
    out.seek(-4, SeekFrom::current);
    write_long_be(job.exec_offset, out);
    in.seek(0, SeekFrom::start);
    PackResult r = pack_block(in, out, work, length, length, job.pack);
    // A block cut short by the limit cannot be unpacked by the stub, nor one
    // beyond its reach.
    if (r.packed_size >= length || !stub_takes_block(r, job.pack.method)) return ST_CANT_PACK;
    return ST_OK;
}

}  // namespace

TypeResult pack_68000(const TypeStreams& io, const TypeJob& job) {
    // The stub named by the options.
    const Stub stub = job_stub(job, "MC68");
    return pack_result(pack_68000_to(io.in, io.out, *io.work, job, stub), io, &stub);
}

bool packed_68000_layout(Stream& in, const Stub* run_stub) {
    const CarriedStub stub = carried_stub(in, run_stub);
    if (!stub.of_type("MC68")) return false;
    const std::uint32_t n = stub.length;
    if (in.size() < std::uint64_t{n} + kPackedHeaderSize) return false;
    in.seek(n - 4, SeekFrom::start);
    const std::uint32_t offset = read_long_be(in);
    const bool suits = block_suits_stub(in, stub);
    in.seek(n + 4, SeekFrom::start);
    const std::uint32_t u = read_long_be(in);
    const std::uint64_t p = std::uint64_t{read_long_be(in)} + kPackedHeaderSize;
    in.seek(n, SeekFrom::start);
    // The block ends the file; the stub goes on within the code, at an even
    // address as the 68000 must.
    return suits && std::uint64_t{n} + p == in.size() && p < u && offset < u && offset % 2 == 0;
}

TypeResult unpack_68000(const TypeStreams& io, const TypeJob& job) {
    return unpack_block_behind_stub(io, job, packed_68000_layout);
}

bool check_68000(const TypeStreams& io, const TypeJob& job) {
    const Stub stub = job_stub(job, "MC68");
    return check_output(io, job, [&](const std::vector<std::uint8_t>& original, const UnpackParams& params) {
        Stream& dst = io.out;
        // The stub as the library holds it, the exec offset in its last 4
        // bytes and the block directly behind it, where the stub looks.
        const std::uint32_t n = stub.length();
        if (n < 4 || file_length(dst) < n + kPackedHeaderSize) return false;
        std::vector<std::uint8_t> head(n);
        read_block(head.data(), n, dst);
        if (!std::equal(head.begin(), head.end() - 4, stub.body())) return false;
        if (load_long_be(head.data() + n - 4) != job.exec_offset) return false;
        dst.seek(0, SeekFrom::start);
        if (!packed_68000_layout(dst, &stub)) return false;
        MemoryStream unpacked;
        const UnpackResult r = unpack_block(dst, unpacked, params);
        return r.status == ST_OK && unpacked.contents() == original;
    });
}

}  // namespace vel
