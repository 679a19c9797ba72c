#include "targets/raw_68000.hpp"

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

std::uint32_t m68000_work_allowance() {
    // Margin and rounding (at most 3), the decoder copy (less than the stub),
    // the code tables (method 1) and the CRC table (V).
    std::uint32_t work = 3 + stub_buffer.length();
    if (settings.method == 1) work += 144;
    if (settings.self_verify) work += 512;
    return work;
}

int pack_68000() {
    // The stub named by the options, unless the buffer holds it already.
    if (stub_buffer.held != settings.stub_name) extract_stub(settings.stub_name);
    Stream& in = *slots.source_stream;
    Stream& out = *slots.dest_stream;
    const std::uint32_t length = file_length(in);
    // Nothing would be packed: the output would be the stub alone.
    if (length <= kPackedHeaderSize) return ST_CANT_PACK;
    const std::uint32_t n = stub_buffer.length();
    write_block(stub_buffer.body(), n, out);
    out.seek(-4, SeekFrom::current);
    write_long_be(settings.exec_offset, out);
    in.seek(0, SeekFrom::start);
    PackResult r = pack_block(length, length);
    // A block cut short by the limit cannot be unpacked by the stub, and the
    // stub places the stream by the header's leeway byte alone.
    if (r.packed_size >= length || r.leeway > 0xFF) return ST_CANT_PACK;
    return ST_OK;
}

bool packed_68000_layout(Stream& in) {
    const CarriedStub stub = carried_stub(in);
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

int unpack_68000() {
    Stream& in = *slots.source_stream;
    in.seek(0, SeekFrom::start);
    if (!packed_68000_layout(in)) return ST_NOT_PACKED;
    return unpack_block();
}

bool check_68000() {
    Stream& src = *slots.source_stream;
    Stream& dst = *slots.dest_stream;
    if (!dst.flush()) return false;
    const std::uint32_t length = file_length(src);
    std::vector<std::uint8_t> original(length);
    src.seek(0, SeekFrom::start);
    read_block(original.data(), length, src);
    // The stub as the library holds it, the exec offset in its last 4 bytes
    // and the block directly behind it, where the stub looks.
    const std::uint32_t n = stub_buffer.length();
    if (n < 4 || file_length(dst) < n + kPackedHeaderSize) return false;
    std::vector<std::uint8_t> head(n);
    dst.seek(0, SeekFrom::start);
    read_block(head.data(), n, dst);
    if (!std::equal(head.begin(), head.end() - 4, stub_buffer.body())) return false;
    const std::uint32_t offset = (std::uint32_t{head[n - 4]} << 24) | (std::uint32_t{head[n - 3]} << 16) |
                                 (std::uint32_t{head[n - 2]} << 8) | head[n - 1];
    if (offset != settings.exec_offset) return false;
    dst.seek(0, SeekFrom::start);
    if (!packed_68000_layout(dst)) return false;
    MemoryStream unpacked;
    UnpackParams params = unpack_params(settings);
    params.progress = nullptr;
    UnpackResult r = unpack_block(dst, unpacked, params);
    return r.status == ST_OK && unpacked.contents() == original;
}

}  // namespace vel
