#include "targets/pc_exe.hpp"

#include <algorithm>

#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pc_work.hpp"
#include "targets/program_kind.hpp"
#include "targets/stub_library.hpp"

namespace vel {

namespace {

// The relocation buffer's capacity, 4 bytes an entry in 65,535 bytes.
constexpr std::uint32_t kMaxRelocations = 16383;
// Linear addresses from here on lie beyond what an 8086 reaches.
constexpr std::uint32_t kAddressLimit = 0x100000;

// Words of the EXE header, by offset.
constexpr std::uint32_t kLastPageWord = 0x02;
constexpr std::uint32_t kPagesWord = 0x04;
constexpr std::uint32_t kRelocationCountWord = 0x06;
constexpr std::uint32_t kHeaderParasWord = 0x08;
constexpr std::uint32_t kMinExtraWord = 0x0A;
constexpr std::uint32_t kMaxExtraWord = 0x0C;
constexpr std::uint32_t kSsWord = 0x0E;
constexpr std::uint32_t kSpWord = 0x10;
constexpr std::uint32_t kIpWord = 0x14;
constexpr std::uint32_t kCsWord = 0x16;
constexpr std::uint32_t kRelocationTableWord = 0x18;
constexpr std::uint32_t kOverlayWord = 0x1A;
// Two header words a packed program keeps the original's memory needs in.
constexpr std::uint32_t kKeptMinExtraWord = 0x1C;
constexpr std::uint32_t kKeptMaxExtraWord = 0x1E;
// An EXE reads whole from its start up to here: header and relocation table.
constexpr std::uint32_t kHeaderReach = 0xFFFF + 4 * 0xFFFF;

// The EXE stub's parameter area, at the start of its load image behind its
// 32-byte header: the program's entry registers, the stub part's length B,
// the packed block's and the load image's paragraphs, and for V the header's
// size words.
constexpr std::uint32_t kParamArea = 0x20;
constexpr std::uint32_t kParamIp = kParamArea + 0x00;
constexpr std::uint32_t kParamCs = kParamArea + 0x02;
constexpr std::uint32_t kParamSp = kParamArea + 0x04;
constexpr std::uint32_t kParamSs = kParamArea + 0x06;
constexpr std::uint32_t kParamStubPart = kParamArea + 0x08;
constexpr std::uint32_t kParamBlockParas = kParamArea + 0x0A;
constexpr std::uint32_t kParamImageParas = kParamArea + 0x0C;
constexpr std::uint32_t kParamLastPage = kParamArea + 0x0E;
constexpr std::uint32_t kParamPages = kParamArea + 0x10;

std::uint16_t word_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint16_t word_at(const std::uint8_t* f, std::size_t at) { return word_at(f + at); }

// The image end that the page words give, before any cap.
std::uint32_t pages_end(std::uint16_t last, std::uint16_t pages) {
    if (last == 0) return std::uint32_t{pages} * 512;
    if (pages == 0) return 0;
    return (std::uint32_t{pages} - 1) * 512 + last;
}

void put_word_at(Stream& out, std::uint32_t at, std::uint16_t w) {
    out.seek(at, SeekFrom::start);
    write_word_le(w, out);
}

}  // namespace

bool read_exe_layout(const std::vector<std::uint8_t>& f, ExeLayout& x) {
    if (f.size() > 0xFFFFFFFFu) return false;
    return read_exe_layout(f.data(), f.size(), static_cast<std::uint32_t>(f.size()), x);
}

bool read_exe_layout(const std::uint8_t* f, std::size_t available, std::uint32_t length, ExeLayout& x) {
    if (length < 0x1C || available < std::min<std::size_t>(length, kHeaderReach)) return false;
    x = ExeLayout{};
    x.image_end = std::min(pages_end(word_at(f, kLastPageWord), word_at(f, kPagesWord)), length);
    x.header_bytes = std::uint32_t{word_at(f, kHeaderParasWord)} * 16;
    if (x.header_bytes > x.image_end) return false;
    x.image_length = x.image_end - x.header_bytes;
    x.min_extra = word_at(f, kMinExtraWord);
    x.max_extra = word_at(f, kMaxExtraWord);
    x.ss = word_at(f, kSsWord);
    x.sp = word_at(f, kSpWord);
    x.ip = word_at(f, kIpWord);
    x.cs = word_at(f, kCsWord);
    std::uint32_t count = word_at(f, kRelocationCountWord);
    std::uint32_t table = word_at(f, kRelocationTableWord);
    if (count != 0 && table + 4 * count > length) return false;
    x.relocation_table = table;
    x.relocations.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t at = table + 4 * i;
        x.relocations.push_back(std::uint32_t{word_at(f, at + 2)} * 16 + word_at(f, at));
    }
    std::sort(x.relocations.begin(), x.relocations.end());
    return true;
}

bool exe_loads_identically(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    ExeLayout x, y;
    if (!read_exe_layout(a, x) || !read_exe_layout(b, y)) return false;
    if (x.image_length != y.image_length || x.min_extra != y.min_extra || x.max_extra != y.max_extra ||
        x.ss != y.ss || x.sp != y.sp || x.ip != y.ip || x.cs != y.cs || x.relocations != y.relocations)
        return false;
    if (!std::equal(a.begin() + x.header_bytes, a.begin() + x.image_end, b.begin() + y.header_bytes))
        return false;
    return std::equal(a.begin() + x.image_end, a.end(), b.begin() + y.image_end, b.end());
}

namespace {

// The relocations (linear addresses, ascending) as the stub's groups: a
// count byte, a base paragraph word and the count deltas, each from the
// entry before (the first from the base), a group holding at most 255
// entries less than 256 bytes apart within 0xFFF0 bytes of its first; then
// the 0 count and zeros up to a stub part of whole paragraphs.
void write_relocation_groups(const std::vector<std::uint32_t>& relocations, Stream& out) {
    const auto count = static_cast<std::uint32_t>(relocations.size());
    for (std::uint32_t i = 0; i < count;) {
        const std::uint32_t first = relocations[i];
        const std::uint32_t base = first >> 4;
        std::uint32_t group = 1;
        std::uint32_t previous = first;
        while (group < 255 && i + group < count) {
            std::uint32_t next = relocations[i + group];
            if (next - previous > 255 || next - first >= 0xFFF0) break;
            previous = next;
            ++group;
        }
        write_byte(static_cast<std::uint8_t>(group), out);
        write_word_le(static_cast<std::uint16_t>(base), out);
        std::uint32_t at = base * 16;
        for (std::uint32_t k = 0; k < group; ++k) {
            write_byte(static_cast<std::uint8_t>(relocations[i + k] - at), out);
            at = relocations[i + k];
        }
        i += group;
    }
    write_byte(0, out);
    while ((out.tell() - 32) % 16 != 0) write_byte(0, out);
}

// The smallest SS and the memory allowance the packer gives a stub part of
// b bytes, a block of p bytes and an image of d bytes with the leeway l.
struct StubMemory {
    std::uint32_t ss, m;
};
StubMemory stub_memory(std::uint32_t b, std::uint32_t p, std::uint32_t d, std::uint32_t l, std::uint32_t work,
                       int method, std::uint16_t min_extra) {
    const std::uint32_t block_paras = (p + 15) / 16;
    const std::uint32_t image_paras = block_paras + b / 16;
    std::uint32_t ss = (d + l + 32) / 16;
    while (ss * 16 - (block_paras * 16 - p) < d + l + pc_leeway_margin(method)) ++ss;
    ss = std::max(ss, image_paras);
    std::uint32_t t = d - p + l + 128 + work;
    const std::uint32_t loaded = b + p;
    if (d + std::uint32_t{min_extra} * 16 > loaded + t) t = d + std::uint32_t{min_extra} * 16 - loaded;
    std::uint32_t m = (t + 15) / 16;
    const std::uint32_t reach = ss * 16 + b + 128 + work;
    const std::uint32_t given = (loaded + 15) / 16 * 16;
    if (reach > given + m * 16) m = (reach - given + 15) / 16;
    return {ss, m};
}

Status pack_exe_to(Stream& in, Stream& out, Stream& work_stream, const TypeJob& job, const Stub& stub) {
    const std::uint32_t n = stub.length();
    const std::uint32_t length = file_length(in);
    if (n >= length || n < 0x32) return ST_CANT_PACK;
    // Only the DOS part of a newer program would come through.
    if (!newer_program_format(in).empty()) return ST_CANT_PACK;

    // The header and the relocation table; files whose fields make no sense
    // for a loader are refused, as are those this format cannot carry.
    std::vector<std::uint8_t> head(std::min(length, kHeaderReach));
    in.seek(0, SeekFrom::start);
    read_block(head.data(), static_cast<std::uint32_t>(head.size()), in);
    ExeLayout x;
    if (!read_exe_layout(head.data(), head.size(), length, x)) return ST_CANT_PACK;
    const std::uint32_t d = x.image_length;
    if (d <= kPackedHeaderSize || d >= kAddressLimit) return ST_CANT_PACK;
    const std::vector<std::uint32_t>& relocations = x.relocations;
    const auto count = static_cast<std::uint32_t>(relocations.size());
    if (count > kMaxRelocations) return ST_CANT_PACK;
    // The stub relocates words of the image it has unpacked, nothing else.
    if (count != 0 && relocations.back() + 2 > d) return ST_CANT_PACK;

    write_block(stub.body(), n, out);
    write_relocation_groups(relocations, out);
    const auto b = static_cast<std::uint32_t>(out.tell() - 32);
    const std::uint32_t work = pc_work_allowance(job.pack.method, job.self_verify);
    // The stub copies its part and keeps its stack and work area within one
    // segment above it.
    if (b + 128 + work > 0xFFFF) return ST_CANT_PACK;

    in.seek(x.header_bytes, SeekFrom::start);
    PackResult r = pack_block(in, out, work_stream, d, d, job.pack);
    // A block cut short by the limit cannot be unpacked by the stub.
    if (r.packed_size >= d) return ST_CANT_PACK;
    const std::uint32_t p = r.packed_size;
    const std::uint32_t block_paras = (p + 15) / 16;
    const std::uint32_t image_paras = block_paras + b / 16;

    // The stub's working place: SS:0 lies above the unpacked image and the
    // leeway, where the stream, moved up to end at its paragraph, is never
    // overtaken by the output; and never below the load image's end, as the
    // stub's copy there must not cover the packed block before it has moved.
    // The memory allowance is raised where the stub's stack reaches higher.
    const StubMemory memory = stub_memory(b, p, d, r.leeway, work, job.pack.method, x.min_extra);
    const std::uint32_t ss = memory.ss;
    const std::uint32_t m = memory.m;
    const std::uint32_t sp = b + 128 + work;

    put_word_at(out, kParamIp, x.ip);
    put_word_at(out, kParamCs, x.cs);
    put_word_at(out, kParamSp, x.sp);
    put_word_at(out, kParamSs, x.ss);
    put_word_at(out, kParamStubPart, static_cast<std::uint16_t>(b));
    put_word_at(out, kParamBlockParas, static_cast<std::uint16_t>(block_paras));
    put_word_at(out, kParamImageParas, static_cast<std::uint16_t>(image_paras));

    in.seek(x.image_end, SeekFrom::start);
    out.seek(0, SeekFrom::end);
    const auto total = static_cast<std::uint32_t>(out.tell());
    const std::uint32_t overlay = length - x.image_end;
    copy_region(in, out, overlay);
    const std::uint32_t reach = ss * 16 + sp;
    if (m > 0xFFFF || ss > 0xFFFF || reach > kAddressLimit) return ST_CANT_PACK;

    const auto last = static_cast<std::uint16_t>(total % 512);
    const auto pages = static_cast<std::uint16_t>((total + 511) / 512);
    put_word_at(out, kLastPageWord, last);
    put_word_at(out, kPagesWord, pages);
    if (job.self_verify) {
        put_word_at(out, kParamLastPage, last);
        put_word_at(out, kParamPages, pages);
    }
    put_word_at(out, kRelocationTableWord, static_cast<std::uint16_t>(n - 32));
    put_word_at(out, kKeptMinExtraWord, x.min_extra);
    put_word_at(out, kKeptMaxExtraWord, x.max_extra);
    put_word_at(out, kMinExtraWord, static_cast<std::uint16_t>(m));
    put_word_at(out, kMaxExtraWord, std::max(x.max_extra, static_cast<std::uint16_t>(m)));
    put_word_at(out, kSsWord, static_cast<std::uint16_t>(ss));
    put_word_at(out, kSpWord, static_cast<std::uint16_t>(sp));
    out.seek(0, SeekFrom::end);
    return overlay != 0 ? ST_OVERLAY : ST_OK;
}

}  // namespace

TypeResult pack_exe(const TypeStreams& io, const TypeJob& job) {
    const Stub stub = job_stub(job, "EXE");
    return pack_result(pack_exe_to(io.in, io.out, *io.work, job, stub), io, &stub);
}

namespace {

// The relocation groups between from and to as the packer writes them: each
// entry within the image of d bytes, all in ascending order, a group cut
// only where the packer cuts one, the 0 count, then zero bytes to the end.
bool groups_as_packed(const std::uint8_t* from, const std::uint8_t* to, std::uint32_t d) {
    const std::uint8_t* p = from;
    std::uint32_t entries = 0;
    std::uint32_t previous = 0;           // the last address of the group before
    std::uint32_t previous_first = 0;     // and the first
    std::uint32_t previous_count = 0;
    for (;;) {
        if (p == to) return false;
        const std::uint32_t count = *p++;
        if (count == 0) break;
        if (to - p < static_cast<std::ptrdiff_t>(2 + count)) return false;
        const std::uint32_t base = word_at(p);
        p += 2;
        if (p[0] > 15) return false;
        const std::uint32_t first = base * 16 + p[0];
        if (previous_count != 0) {
            if (first < previous) return false;
            // The group before would have taken this entry.
            if (previous_count < 255 && first - previous <= 255 && first - previous_first < 0xFFF0) return false;
        }
        std::uint32_t at = base * 16;
        for (std::uint32_t k = 0; k < count; ++k) {
            at += *p++;
            if (at - first >= 0xFFF0 || at + 2 > d) return false;
        }
        entries += count;
        previous = at;
        previous_first = first;
        previous_count = count;
    }
    if (entries > kMaxRelocations || to - p > 15) return false;
    return std::all_of(p, to, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool packed_exe_layout(Stream& in, const Stub* run_stub) {
    const CarriedStub stub = carried_stub(in, run_stub);
    if (!stub.of_type("EXE")) return false;
    const std::uint64_t length = in.size();
    const std::uint32_t n = stub.length;
    if (length < 0x32) return false;
    std::uint8_t h[0x32];
    in.seek(0, SeekFrom::start);
    read_block(h, sizeof h, in);
    const std::uint32_t b = word_at(h + kParamStubPart);
    const std::uint64_t block_at = std::uint64_t{b} + 32;
    if (b % 16 != 0 || block_at <= n || word_at(h + kRelocationTableWord) != n - 32) return false;
    const std::uint32_t work = pc_work_allowance(stub.method(), stub.verifying());
    if (b + 128 + work > 0xFFFF) return false;
    if (length < block_at + kPackedHeaderSize + 1) return false;
    std::vector<std::uint8_t> part(static_cast<std::size_t>(block_at + kPackedHeaderSize));
    in.seek(0, SeekFrom::start);
    read_block(part.data(), static_cast<std::uint32_t>(part.size()), in);
    in.seek(static_cast<std::int64_t>(block_at), SeekFrom::start);
    const bool suits = block_suits_stub(in, stub);
    in.seek(0, SeekFrom::start);
    if (!suits) return false;

    // The block: an image the stub can unpack and relocate, and the file's
    // end without the overlay where the header's size words say.
    const std::uint8_t* block = part.data() + block_at;
    const std::uint32_t d = load_long_be(block + 4);
    const std::uint64_t p = std::uint64_t{load_long_be(block + 8)} + kPackedHeaderSize;
    const std::uint64_t image_end = block_at + p;
    if (d <= kPackedHeaderSize || d >= kAddressLimit || p >= d || image_end > length) return false;
    if (word_at(h + kLastPageWord) != image_end % 512 || word_at(h + kPagesWord) != (image_end + 511) / 512)
        return false;
    if (stub.verifying() && (word_at(h + kParamLastPage) != word_at(h + kLastPageWord) || word_at(h + kParamPages) != word_at(h + kPagesWord)))
        return false;
    const std::uint32_t block_paras = static_cast<std::uint32_t>((p + 15) / 16);
    if (word_at(h + kParamBlockParas) != block_paras || word_at(h + kParamImageParas) != block_paras + b / 16) return false;
    if (word_at(h + kMaxExtraWord) != std::max(word_at(h + kMinExtraWord), word_at(h + kKeptMaxExtraWord))) return false;
    if (word_at(h + kSpWord) != b + 128 + work) return false;
    if (!groups_as_packed(part.data() + n, block, d)) return false;

    // SS and the memory allowance as the packer works them out, for a
    // leeway whose low byte the header keeps and which the packed stream's
    // length bounds.
    const std::uint32_t ss = word_at(h + kSsWord);
    const std::uint32_t m = word_at(h + kMinExtraWord);
    if (std::uint64_t{ss} * 16 + b + 128 + work > kAddressLimit) return false;
    const auto pp = static_cast<std::uint32_t>(p);
    for (std::uint32_t l = block[16]; l <= pp + 2; l += 256) {
        const StubMemory want = stub_memory(b, pp, d, l, work, stub.method(), word_at(h + kKeptMinExtraWord));
        if (want.ss > ss) break;
        if (want.ss == ss && want.m == m) return true;
    }
    return false;
}

namespace {

int unpack_exe_into(Stream& in, Stream& out, const UnpackParams& params, const Stub* run_stub,
                    std::optional<int>& method) {
    const std::uint32_t length = file_length(in);
    if (!packed_exe_layout(in, run_stub)) return ST_NOT_PACKED;
    std::uint8_t h[kParamStubPart + 2];
    in.seek(0, SeekFrom::start);
    read_block(h, sizeof h, in);
    const std::uint32_t b = word_at(h + kParamStubPart);
    if (b + 36 > length) return ST_NOT_PACKED;
    in.seek(b + 32, SeekFrom::start);
    if (!has_magic(peek_long_be(in))) return ST_NOT_PACKED;
    const std::uint32_t image_end = pages_end(word_at(h + kLastPageWord), word_at(h + kPagesWord));
    const std::uint32_t groups = std::uint32_t{word_at(h + kRelocationTableWord)} + 32;

    out.seek(0, SeekFrom::start);
    write_block("MZ", 2, out);
    for (int i = 0; i < 4; ++i) write_word_le(0, out);
    for (std::uint32_t at : {kKeptMinExtraWord, kKeptMaxExtraWord, kParamSs, kParamSp}) write_word_le(word_at(h + at), out);
    write_word_le(0, out);
    write_word_le(word_at(h + kParamIp), out);
    write_word_le(word_at(h + kParamCs), out);
    write_word_le(0x1E, out);
    write_word_le(word_at(h + kOverlayWord), out);
    write_word_le(0, out);

    // The groups lie in the stub part, before the packed block.
    std::uint32_t entries = 0;
    in.seek(groups, SeekFrom::start);
    std::uint32_t at = groups;
    for (;;) {
        if (at >= b + 32) return ST_NOT_PACKED;
        std::uint8_t group = read_byte(in);
        ++at;
        if (group == 0) break;
        if (at + 2 + group > b + 32) return ST_NOT_PACKED;
        std::uint16_t base = read_word_le(in);
        std::uint16_t offset = 0;
        for (std::uint32_t k = 0; k < group; ++k) {
            offset = static_cast<std::uint16_t>(offset + read_byte(in));
            write_word_le(offset, out);
            write_word_le(base, out);
        }
        at += 2 + group;
        entries += group;
    }
    if (entries > 0xFFFF) return ST_NOT_PACKED;
    std::uint64_t pos = out.tell();
    std::uint64_t header_end = pos < 512 ? 512 : (pos + 15) / 16 * 16;
    while (pos < header_end) {
        write_byte(0, out);
        ++pos;
    }
    const auto header_paras = static_cast<std::uint16_t>(header_end / 16);

    in.seek(b + 32, SeekFrom::start);
    const UnpackResult r = unpack_block(in, out, params);
    method = r.method;
    if (r.status != ST_OK) return r.status;
    const std::uint64_t e = out.tell();
    if (e > 0xFFFFFFFFu) return ST_NOT_PACKED;
    if (image_end < length) {
        in.seek(image_end, SeekFrom::start);
        copy_region(in, out, length - image_end);
    }
    const auto total = static_cast<std::uint32_t>(e);
    put_word_at(out, kLastPageWord, static_cast<std::uint16_t>(total % 512));
    put_word_at(out, kPagesWord, static_cast<std::uint16_t>((total + 511) / 512));
    put_word_at(out, kRelocationCountWord, static_cast<std::uint16_t>(entries));
    put_word_at(out, kHeaderParasWord, header_paras);
    out.seek(0, SeekFrom::end);
    return ST_OK;
}

}  // namespace

int unpack_exe(Stream& in, Stream& out, const UnpackParams& params, const Stub* run_stub) {
    std::optional<int> method;
    return unpack_exe_into(in, out, params, run_stub, method);
}

TypeResult unpack_exe(const TypeStreams& io, const TypeJob& job) {
    std::optional<int> method;
    const int status = unpack_exe_into(io.in, io.out, job.unpack, run_stub(job), method);
    return unpack_result(status, io, method);
}

bool check_exe(const TypeStreams& io, const TypeJob& job) {
    return check_output(io, job, [&](const std::vector<std::uint8_t>& original, const UnpackParams& params) {
        MemoryStream rebuilt;
        if (unpack_exe(io.out, rebuilt, params, run_stub(job)) != ST_OK) return false;
        return exe_loads_identically(original, rebuilt.contents());
    });
}

}  // namespace vel
