#include "targets/lynx.hpp"

#include <vector>

#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"
#include "targets/carried_stub.hpp"

namespace vel {

namespace {

constexpr int kEndRecord = 0;
constexpr int kDataRecord = 1;
constexpr int kShortRecord = 3;

// The rest of the file, whatever it holds, goes across unchanged.
void copy_rest(Stream& in, Stream& out, std::uint32_t length) {
    copy_region(in, out, length - static_cast<std::uint32_t>(in.tell()));
}

// The three bytes at the position are the packed-data magic; a record too
// short to hold them cannot be a packed one.
bool magic_ahead(Stream& in, std::uint32_t length) {
    std::uint64_t at = in.tell();
    if (at + 3 > length) return false;
    std::uint8_t b[3];
    read_block(b, 3, in);
    in.seek(static_cast<std::int64_t>(at), SeekFrom::start);
    return b[0] == kMagic[0] && b[1] == kMagic[1] && b[2] == kMagic[2];
}

}  // namespace

TypeResult pack_lynx(const TypeStreams& io, const TypeJob& job) {
    Stream& in = io.in;
    Stream& out = io.out;
    const std::uint32_t length = file_length(in);
    in.seek(0, SeekFrom::start);
    while (in.tell() < length) {
        switch (peek_byte(in)) {
            case kEndRecord: copy_region(in, out, 1); break;
            case kDataRecord: {
                copy_region(in, out, 4);
                const std::uint16_t n = read_word_le(in);
                const std::uint64_t data_at = in.tell();
                const std::uint64_t length_at = out.tell();
                write_word_le(0, out);
                PackResult r = pack_block(in, out, *io.work, n, n, job.pack);
                const std::uint32_t p = r.packed_size;
                out.seek(static_cast<std::int64_t>(length_at), SeekFrom::start);
                write_word_le(static_cast<std::uint16_t>(p), out);
                if (p >= n) {
                    // Packing did not pay (or found too little to work on):
                    // the data stay as they were, over whatever was tried.
                    in.seek(static_cast<std::int64_t>(data_at), SeekFrom::start);
                    copy_region(in, out, n);
                } else {
                    out.seek(static_cast<std::int64_t>(length_at + 2 + p), SeekFrom::start);
                }
                break;
            }
            case kShortRecord: copy_region(in, out, 3); break;
            default: copy_rest(in, out, length); break;
        }
    }
    return pack_result(ST_OK, io, nullptr);
}

namespace {

// A packed record's block as the packer writes it: g bytes long, of method
// 1 or 2 without a key, unpacking to more than g bytes that a record's
// length can still count. The input stays where it was.
bool record_block_fits(Stream& in, std::uint32_t length, std::uint16_t g) {
    const std::uint64_t at = in.tell();
    if (g < kPackedHeaderSize + 1 || length - at < g) return false;
    std::uint8_t h[kPackedHeaderSize + 1];
    read_block(h, sizeof h, in);
    in.seek(static_cast<std::int64_t>(at), SeekFrom::start);
    auto be32 = [&](int i) {
        return (std::uint32_t{h[i]} << 24) | (std::uint32_t{h[i + 1]} << 16) | (std::uint32_t{h[i + 2]} << 8) | h[i + 3];
    };
    const int method = h[3] & 3;
    return (method == 1 || method == 2) && !stream_key_flag(method, h[18]) && std::uint64_t{be32(8)} + kPackedHeaderSize == g &&
           be32(4) > g && be32(4) <= 0xFFFF;
}

}  // namespace

int unpack_lynx(Stream& in, Stream& out, const UnpackParams& params, std::optional<int>* method) {
    const std::uint32_t length = file_length(in);
    in.seek(0, SeekFrom::start);
    // A program packed as another type is no record file.
    if (carried_stub(in)) return ST_NOT_PACKED;
    // Records that run past the end of the file were never written so.
    auto have = [&](std::uint64_t n) { return length - in.tell() >= n; };
    while (in.tell() < length) {
        switch (peek_byte(in)) {
            case kEndRecord: copy_region(in, out, 1); break;
            case kDataRecord: {
                if (!have(6)) return ST_NOT_PACKED;
                copy_region(in, out, 4);
                const std::uint16_t g = read_word_le(in);
                const std::uint64_t length_at = out.tell();
                write_word_le(g, out);
                if (!magic_ahead(in, length)) {
                    if (!have(g)) return ST_NOT_PACKED;
                    copy_region(in, out, g);
                    break;
                }
                if (!record_block_fits(in, length, g)) return ST_NOT_PACKED;
                UnpackResult r = unpack_block(in, out, params);
                if (method) *method = r.method;
                if (r.status != ST_OK) return r.status;
                const std::uint64_t end = out.tell();
                out.seek(static_cast<std::int64_t>(length_at), SeekFrom::start);
                write_word_le(static_cast<std::uint16_t>(end - length_at - 2), out);
                out.seek(static_cast<std::int64_t>(end), SeekFrom::start);
                break;
            }
            case kShortRecord:
                if (!have(3)) return ST_NOT_PACKED;
                copy_region(in, out, 3);
                break;
            default: copy_rest(in, out, length); break;
        }
    }
    return ST_OK;
}

TypeResult unpack_lynx(const TypeStreams& io, const TypeJob& job) {
    std::optional<int> method;
    const int status = unpack_lynx(io.in, io.out, job.unpack, &method);
    return unpack_result(status, io, method);
}

bool check_lynx(const TypeStreams& io, const TypeJob& job) {
    return check_output(io, job, [&](const std::vector<std::uint8_t>& original, const UnpackParams& params) {
        MemoryStream rebuilt;
        if (unpack_lynx(io.out, rebuilt, params) != ST_OK) return false;
        return rebuilt.contents() == original;
    });
}

}  // namespace vel
