#include "targets/pc_com.hpp"

#include <algorithm>
#include <vector>

#include "cli/codec_settings.hpp"
#include "cli/run_settings.hpp"
#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/codec_params.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"
#include "io/stream_slots.hpp"
#include "targets/carried_stub.hpp"
#include "targets/stub_library.hpp"

namespace vel {

std::uint32_t com_work_allowance() {
    if (settings.self_verify) return 512;
    return settings.method == 1 ? 384 : 0;
}

std::uint32_t com_leeway_margin(int method) { return method == 1 ? 2 : 0; }

int pack_com() {
    Stream& in = *slots.source_stream;
    Stream& out = *slots.dest_stream;
    std::uint32_t length = file_length(in);
    if (length > kComLimit) return ST_CANT_PACK;
    select_pc_stub("COM");
    std::uint32_t n = stub_buffer.length();
    if (n <= kComStubMover) return ST_CANT_PACK;
    write_block(stub_buffer.body(), n, out);
    std::uint32_t work = com_work_allowance();
    if (length + n + 64 + work > kComLimit) return ST_CANT_PACK;
    // Nothing to pack: the output would be the stub alone.
    if (length <= kPackedHeaderSize) return ST_CANT_PACK;
    PackResult r = pack_block(length, length);
    // A block cut short by the limit cannot be unpacked by the stub.
    if (r.packed_size >= length) return ST_CANT_PACK;
    // The stub places the stream by the header's leeway byte, so the whole
    // leeway must fit in it; and the stream (where the stub puts it) and the
    // decoder copied behind it must stay below the work area and the stack.
    // The room of the stub's size above the image takes the leeway as long
    // as it stays within the mover's bytes.
    if (r.leeway > 0xFF) return ST_CANT_PACK;
    std::uint32_t stream_end =
        std::max(length + r.leeway + com_leeway_margin(settings.method), n + r.packed_size);
    if (stream_end + (n - kComStubMover) + 64 + work > kComLimit) return ST_CANT_PACK;
    return ST_OK;
}

bool packed_com_layout(Stream& in) {
    const CarriedStub stub = carried_stub(in);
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
    const std::uint64_t work = stub.verifying() ? 512 : stub.method() == 1 ? 384 : 0;
    if (unpacked + n + 64 + work > kComLimit) return false;
    const std::uint64_t stream_end = std::max(unpacked + leeway + com_leeway_margin(stub.method()), n + packed);
    return stream_end + (n - kComStubMover) + 64 + work <= kComLimit;
}

int unpack_com() {
    Stream& in = *slots.source_stream;
    in.seek(0, SeekFrom::start);
    if (!packed_com_layout(in)) return ST_NOT_PACKED;
    return unpack_block();
}

bool check_com() {
    Stream& src = *slots.source_stream;
    Stream& dst = *slots.dest_stream;
    if (!dst.flush()) return false;
    std::uint32_t length = file_length(src);
    if (length > kComLimit) return false;
    std::vector<std::uint8_t> original(length);
    src.seek(0, SeekFrom::start);
    read_block(original.data(), length, src);
    // The run's stub, the block directly behind it, as unpacking takes it.
    std::uint32_t n = stub_buffer.length();
    if (file_length(dst) < n + kPackedHeaderSize) return false;
    dst.seek(0, SeekFrom::start);
    if (carried_stub(dst).name != stub_buffer.held || !packed_com_layout(dst)) return false;
    dst.seek(n, SeekFrom::start);
    MemoryStream unpacked;
    UnpackParams params = unpack_params(settings);
    params.progress = nullptr;
    UnpackResult r = unpack_block(dst, unpacked, params);
    return r.status == ST_OK && unpacked.contents() == original;
}

}  // namespace vel
