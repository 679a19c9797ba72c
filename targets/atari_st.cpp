#include "targets/stub_reach.hpp"
#include "targets/atari_st.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/codec_params.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"
#include "targets/carried_stub.hpp"
#include "targets/stub_library.hpp"

namespace vel {

namespace {

constexpr std::uint16_t kProgramMagic = 0x601A;
constexpr std::uint32_t kProgramHeader = 28;
constexpr std::uint32_t kFields = 18;

// The most memory a program of the ST's 24-bit address space can ask for.
constexpr std::uint64_t kLargestProgram = 0x1000000;

// The BSS length the packer gives a packed program: the memory the stub
// needs beyond the file, with a stub of n bytes whose own text length is v,
// a block of p bytes with the given leeway for u bytes, a text length tl,
// and (for a program) the program's own text + data + BSS.
std::uint32_t packed_bss_length(std::uint32_t n, std::uint32_t v, std::uint32_t u, std::uint32_t p,
                                std::uint32_t leeway, bool padded, std::uint32_t tl, bool program,
                                std::int64_t segments) {
    std::int64_t t = std::int64_t{u} - p + leeway + 14;
    if (padded) t += 1;
    t -= static_cast<std::int32_t>(v);
    if (program && segments > std::int64_t{tl} + t) t = segments - tl;
    if (t > 0xFFFFFFFF) t = 0xFFFFFFFF;
    // When the stream need not move (it packed poorly), the decoder copy and
    // its work memory go behind the stream where it lies: the stub's own
    // allowance (its length less 14 and V) from the stream's end rounded up
    // to whole longwords, the stream standing 10 bytes before the stub's end
    // in the text.
    const std::int64_t stream = std::int64_t{p} - kPackedHeaderSize;
    const std::int64_t need = (std::int64_t{n} - 10) + ((stream + 3) & ~std::int64_t{3}) +
                              (std::int64_t{n} - 14 - static_cast<std::int32_t>(v));
    if (std::int64_t{tl} + t < need) t = need - tl;
    if (t < 0) t = 0;
    return static_cast<std::uint32_t>(t);
}

// The segment lengths of the 18 bytes: text + data + BSS, and whether they
// can describe a program of u bytes behind its header (text, data and
// symbols within them, the relocation longword too when it is relocated).
bool program_fields_fit(const std::uint8_t* fields, std::uint32_t u, std::int64_t& segments) {
    const std::uint64_t text = load_long_be(fields), data = load_long_be(fields + 4), bss = load_long_be(fields + 8);
    const std::uint64_t symbols = load_long_be(fields + 12);
    const bool relocated = fields[16] == 0 && fields[17] == 0;
    segments = static_cast<std::int64_t>(text + data + bss);
    return text + data + symbols + (relocated ? 4 : 0) <= u && text + data + bss <= kLargestProgram;
}

// True when the relocation information of a program whose image (the u
// bytes behind its header) starts at image_at in the stream is one the
// loader can apply: for a program to relocate, a first offset and steps that
// fix even longwords within its text and data, ended by a 0 byte within the
// image. Any absolute program passes. The stream's position is kept.
bool fixups_fit(Stream& s, std::uint64_t image_at, std::uint32_t u, const std::uint8_t* fields) {
    if (fields[16] != 0 || fields[17] != 0) return true;
    const std::uint64_t text_data = std::uint64_t{load_long_be(fields)} + load_long_be(fields + 4);
    const std::uint64_t list = text_data + load_long_be(fields + 12);
    if (list + 4 > u) return false;
    const std::uint64_t pos = s.tell();
    s.seek(static_cast<std::int64_t>(image_at + list), SeekFrom::start);
    std::uint64_t at = read_long_be(s);
    bool fit = true;
    if (at != 0) {
        std::uint64_t next = list + 4;
        fit = at % 2 == 0 && text_data >= 4 && at <= text_data - 4;
        while (fit) {
            if (next >= u) {
                fit = false;
                break;
            }
            const std::uint8_t step = read_byte(s);
            ++next;
            if (step == 0) break;
            if (step == 1) {
                at += 254;
                continue;
            }
            at += step;
            fit = step % 2 == 0 && at <= text_data - 4;
        }
    }
    s.seek(static_cast<std::int64_t>(pos), SeekFrom::start);
    return fit;
}

}  // namespace

bool packed_st_layout(Stream& in, const Stub* run_stub) {
    const CarriedStub stub = carried_stub(in, run_stub);
    if (!stub.of_type("ST")) return false;
    const std::uint64_t length = in.size();
    const std::uint32_t n = stub.length;
    if (length < std::uint64_t{n} + kPackedHeaderSize + 4) return false;
    in.seek(n, SeekFrom::start);
    const bool suits = block_suits_stub(in, stub);
    std::uint8_t head[kPackedHeaderSize];
    read_block(head, sizeof head, in);
    if (!suits) return false;
    const std::uint32_t u = load_long_be(head + 4);
    const std::uint64_t p = std::uint64_t{load_long_be(head + 8)} + kPackedHeaderSize;
    const bool padded = (n + p) % 2 != 0;
    // The block, the pad byte and the stub's empty relocation table end
    // the file.
    if (p >= u || std::uint64_t{n} + p + (padded ? 1 : 0) + 4 != length) return false;
    std::uint8_t tail[5];
    in.seek(static_cast<std::int64_t>(n + p), SeekFrom::start);
    read_block(tail, padded ? 5 : 4, in);
    if ((padded && tail[0] != 0x90) || load_long_be(tail + (padded ? 1 : 0)) != 0) return false;

    std::uint8_t h[kProgramHeader];
    std::uint8_t fields[kFields];
    in.seek(0, SeekFrom::start);
    read_block(h, sizeof h, in);
    in.seek(n - kFields, SeekFrom::start);
    read_block(fields, sizeof fields, in);
    in.seek(n, SeekFrom::start);
    const auto tl = static_cast<std::uint32_t>(length - 32);
    if (load_long_be(h + 2) != tl) return false;
    const std::uint32_t v = load_long_be(stub.bytes.data() + 2);
    const std::uint32_t bss = load_long_be(h + 10);
    const auto pp = static_cast<std::uint32_t>(p);
    // A file that was no program: its length, the stub's zero bytes and
    // flag. Otherwise segment lengths that fit the block's bytes.
    const bool plain = load_long_be(fields) == u && std::all_of(fields + 4, fields + 16, [](std::uint8_t b) { return b == 0; }) &&
                       fields[16] == 0xFF && fields[17] == 0xFF;
    if (plain && bss == packed_bss_length(n, v, u, pp, head[16], padded, tl, false, 0)) return true;
    std::int64_t segments = 0;
    return program_fields_fit(fields, u, segments) &&
           bss == packed_bss_length(n, v, u, pp, head[16], padded, tl, true, segments);
}

namespace {

Status pack_st_to(Stream& in, Stream& out, Stream& work, const TypeJob& job, const Stub& stub) {
    const std::uint32_t length = file_length(in);
    const std::uint32_t n = stub.length();
    if (n >= length) return ST_CANT_PACK;
    write_block(stub.body(), n, out);
    out.seek(-static_cast<std::int64_t>(kFields), SeekFrom::current);
    in.seek(0, SeekFrom::start);
    const bool program = read_word_be(in) == kProgramMagic;
    std::int64_t segments = 0;  // the program's own text + data + BSS
    std::uint32_t u = length;
    if (program) {
        std::uint8_t fields[16];
        read_block(fields, sizeof fields, in);
        write_block(fields, sizeof fields, out);
        segments = std::int64_t{load_long_be(fields)} + load_long_be(fields + 4) + load_long_be(fields + 8);
        in.seek(26, SeekFrom::start);
        write_word_be(read_word_be(in), out);
        u = length - kProgramHeader;
    } else {
        write_long_be(length, out);
        out.seek(14, SeekFrom::current);
        in.seek(0, SeekFrom::start);
    }
    const PackResult r = pack_block(in, out, work, u, u, job.pack);
    // The stub unpacks only a whole packed block within its reach.
    if (r.packed_size >= u || !stub_takes_block(r, job.pack.method)) return ST_CANT_PACK;
    const bool padded = (out.tell() & 1) != 0;
    if (padded) write_byte(0x90, out);
    write_long_be(0, out);
    const std::uint32_t total = static_cast<std::uint32_t>(out.tell());
    const std::uint32_t tl = total - 32;
    // V, the stub's own value in its text length field (32-bit).
    const std::uint32_t v = load_long_be(stub.body() + 2);
    out.seek(2, SeekFrom::start);
    write_long_be(tl, out);
    out.seek(10, SeekFrom::start);
    write_long_be(packed_bss_length(n, v, u, r.packed_size, r.leeway, padded, tl, program, segments), out);
    out.seek(total, SeekFrom::start);
    return ST_OK;
}

}  // namespace

TypeResult pack_st(const TypeStreams& io, const TypeJob& job) {
    const Stub stub = job_stub(job, "ST");
    return pack_result(pack_st_to(io.in, io.out, *io.work, job, stub), io, &stub);
}

namespace {

Status unpack_st_to(Stream& in, Stream& out, const TypeJob& job, std::optional<int>& method) {
    in.seek(0, SeekFrom::start);
    if (!packed_st_layout(in, run_stub(job))) return ST_NOT_PACKED;
    // The 18 bytes of segment lengths and flag stand directly before it.
    in.seek(in.tell() - kFields, SeekFrom::start);
    std::uint8_t fields[kFields];
    read_block(fields, sizeof fields, in);
    write_word_be(kProgramMagic, out);
    write_block(fields, 16, out);
    write_long_be(0, out);
    write_long_be(0, out);
    write_block(fields + 16, 2, out);
    const UnpackResult r = unpack_block(in, out, job.unpack);
    method = r.method;
    const int status = r.status;
    if (status != ST_OK) return static_cast<Status>(status);
    const std::uint32_t u = static_cast<std::uint32_t>(out.tell() - kProgramHeader);
    return fixups_fit(out, kProgramHeader, u, fields) ? ST_OK : ST_NOT_PACKED;
}

}  // namespace

TypeResult unpack_st(const TypeStreams& io, const TypeJob& job) {
    std::optional<int> method;
    const Status status = unpack_st_to(io.in, io.out, job, method);
    return unpack_result(status, io, method);
}

bool check_st(const TypeStreams& io, const TypeJob& job) {
    const Stub stub_held = job_stub(job, "ST");
    return check_output(io, job, [&](const std::vector<std::uint8_t>& original, const UnpackParams& params) {
        Stream& dst = io.out;
        const auto length = static_cast<std::uint32_t>(original.size());
        const bool program = length >= kProgramHeader && original[0] == 0x60 && original[1] == 0x1A;
        const std::uint32_t n = stub_held.length();
        if (n < kProgramHeader + kFields || file_length(dst) < n + kPackedHeaderSize + 4) return false;
        std::vector<std::uint8_t> head(n);
        read_block(head.data(), n, dst);
        const std::uint8_t* stub = stub_held.body();
        // The stub's header but for the text and BSS lengths, its code, then
        // the input's lengths and flag.
        if (!std::equal(head.begin(), head.begin() + 2, stub) ||
            !std::equal(head.begin() + 6, head.begin() + 10, stub + 6) ||
            !std::equal(head.begin() + 14, head.end() - kFields, stub + 14))
            return false;
        std::vector<std::uint8_t> fields(kFields, 0);
        if (program) {
            std::copy(original.begin() + 2, original.begin() + 18, fields.begin());
            fields[16] = original[26];
            fields[17] = original[27];
        } else {
            fields = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
            fields.resize(16, 0);
            fields.push_back(0xFF);
            fields.push_back(0xFF);
        }
        if (!std::equal(fields.begin(), fields.end(), head.end() - kFields)) return false;
        dst.seek(0, SeekFrom::start);
        if (!packed_st_layout(dst, &stub_held)) return false;
        MemoryStream unpacked;
        const UnpackResult r = unpack_block(dst, unpacked, params);
        if (r.status != ST_OK) return false;
        if (!fixups_fit(unpacked, 0, static_cast<std::uint32_t>(unpacked.size()), head.data() + n - kFields))
            return false;
        const std::uint32_t skip = program ? kProgramHeader : 0;
        const std::vector<std::uint8_t> got = unpacked.contents();
        return std::equal(got.begin(), got.end(), original.begin() + skip, original.end());
    });
}

}  // namespace vel
