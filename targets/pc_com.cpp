#include "targets/stub_reach.hpp"
#include "targets/pc_com.hpp"

#include <algorithm>
#include <vector>

#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/codec_params.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pc_work.hpp"
#include "targets/stub_library.hpp"

namespace vel {

namespace {

Status pack_com_to(Stream& in, Stream& out, Stream& work_stream, const TypeJob& job, const Stub& stub) {
    std::uint32_t length = file_length(in);
    if (length > kComLimit) return ST_CANT_PACK;
    std::uint32_t n = stub.length();
    if (n <= kComStubMover) return ST_CANT_PACK;
    write_block(stub.body(), n, out);
    std::uint32_t work = pc_work_allowance(job.pack.method, job.self_verify);
    if (length + n + 64 + work > kComLimit) return ST_CANT_PACK;
    // Nothing to pack: the output would be the stub alone.
    if (length <= kPackedHeaderSize) return ST_CANT_PACK;
    in.seek(0, SeekFrom::start);
    PackResult r = pack_block(in, out, work_stream, length, length, job.pack);
    // A block cut short by the limit cannot be unpacked by the stub.
    if (r.packed_size >= length) return ST_CANT_PACK;
    // The block must be within the stub's reach (the whole leeway in the
    // header's byte); and the stream (where the stub puts it) and the
    // decoder copied behind it must stay below the work area and the stack.
    // The room of the stub's size above the image takes the leeway as long
    // as it stays within the mover's bytes.
    if (!stub_takes_block(r, job.pack.method)) return ST_CANT_PACK;
    std::uint32_t stream_end = std::max(length + r.leeway + pc_leeway_margin(job.pack.method), n + r.packed_size);
    if (stream_end + (n - kComStubMover) + 64 + work > kComLimit) return ST_CANT_PACK;
    return ST_OK;
}

}  // namespace

TypeResult pack_com(const TypeStreams& io, const TypeJob& job) {
    if (file_length(io.in) > kComLimit) return pack_result(ST_CANT_PACK, io, nullptr);
    const Stub stub = job_stub(job, "COM");
    return pack_result(pack_com_to(io.in, io.out, *io.work, job, stub), io, &stub);
}

bool packed_com_layout(Stream& in, const Stub* run_stub) {
    const CarriedStub stub = carried_stub(in, run_stub);
    if (!stub.of_type("COM")) return false;
    in.seek(stub.length, SeekFrom::start);
    if (!block_suits_stub(in, stub)) return false;
    // The header's lengths, and the limits the packer holds them to: the
    // block ends the file, and the image and the stub's memory fit the
    // segment.
    const std::uint64_t n = stub.length;
    in.seek(stub.length + 4, SeekFrom::start);
    const std::uint64_t unpacked = read_long_be(in);
    const std::uint64_t packed = std::uint64_t{read_long_be(in)} + kPackedHeaderSize;
    in.seek(stub.length + 16, SeekFrom::start);
    const std::uint64_t leeway = read_byte(in);
    in.seek(stub.length, SeekFrom::start);
    if (n + packed != in.size() || packed >= unpacked || n <= kComStubMover) return false;
    const std::uint64_t work = pc_work_allowance(stub.method(), stub.verifying());
    if (unpacked + n + 64 + work > kComLimit) return false;
    const std::uint64_t stream_end = std::max(unpacked + leeway + pc_leeway_margin(stub.method()), n + packed);
    return stream_end + (n - kComStubMover) + 64 + work <= kComLimit;
}

TypeResult unpack_com(const TypeStreams& io, const TypeJob& job) {
    return unpack_block_behind_stub(io, job, packed_com_layout);
}

bool check_com(const TypeStreams& io, const TypeJob& job) {
    // The run's stub, the block directly behind it, as unpacking takes it.
    const Stub stub = job_stub(job, "COM");
    return check_output(io, job, [&](const std::vector<std::uint8_t>& original, const UnpackParams& params) {
        Stream& dst = io.out;
        const std::uint32_t n = stub.length();
        if (file_length(dst) < n + kPackedHeaderSize) return false;
        if (carried_stub(dst, &stub).name != stub.name || !packed_com_layout(dst, &stub)) return false;
        dst.seek(n, SeekFrom::start);
        MemoryStream unpacked;
        const UnpackResult r = unpack_block(dst, unpacked, params);
        return r.status == ST_OK && unpacked.contents() == original;
    }, kComLimit);
}

}  // namespace vel
