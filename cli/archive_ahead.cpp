#include "cli/archive_ahead.hpp"

#include <cstdlib>
#include <new>
#include <utility>

#include "cli/work_ahead.hpp"
#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/crc16.hpp"
#include "codec/crc_sink_stream.hpp"
#include "codec/packed_format.hpp"
#include "io/stream_helpers.hpp"
#include "io/whole_file.hpp"

namespace vel {

namespace {

// True when the file is one whole packed or stored block: the lengths its
// header records account for the file exactly. Only such a file may go into
// the archive as it is; anything else that merely begins with the magic
// would make a member that no command can read or delete.
bool is_whole_block(Stream& src, std::uint32_t length) {
    if (length < kPackedHeaderSize) return false;
    src.seek(0, SeekFrom::start);
    std::uint32_t first = read_long_be(src);
    std::uint32_t unpacked = read_long_be(src);
    std::uint32_t packed = read_long_be(src);
    src.seek(0, SeekFrom::start);
    if (!has_magic(first)) return false;
    if ((first & 3) == 0) return std::uint64_t{unpacked} + kStoredHeaderSize == length;
    return std::uint64_t{packed} + kPackedHeaderSize == length;
}

// True when the block just written at block_position unpacks to the
// source's bytes: a member is kept packed only when it has been read back.
bool block_unpacks_to_source(Stream& src, Stream& arc, std::uint32_t block_position, std::uint32_t length,
                             const UnpackParams& check) {
    std::uint64_t end = arc.tell();
    src.seek(0, SeekFrom::start);
    std::uint16_t want = crc16_region(src, length);
    arc.flush();
    arc.seek(block_position, SeekFrom::start);
    CrcSinkStream sink;
    UnpackResult r = unpack_block(arc, sink, check);
    arc.seek(static_cast<std::int64_t>(end), SeekFrom::start);
    return r.status == 0 && sink.length() == length && sink.crc() == want;
}

// The bytes of the source from its start, when it holds exactly want bytes.
bool read_source_as(Stream& src, const std::vector<std::uint8_t>& want, std::vector<std::uint8_t>& got) {
    std::uint64_t length = src.size();
    if (length != want.size()) return false;
    got.resize(want.size());
    src.seek(0, SeekFrom::start);
    std::size_t have = 0;
    while (have < got.size()) {
        std::size_t n = src.read(got.data() + have, got.size() - have);
        if (n == 0) return false;
        have += n;
    }
    return true;
}

MemberTurnHook& turn_hook() {
    static MemberTurnHook hook;
    return hook;
}

}  // namespace

MemberStored store_member(Stream& src, Stream& arc, Stream& work, std::uint32_t block_position, const MemberPacking& how) {
    MemberStored r;
    std::uint32_t length = file_length(src);
    r.unpacked = length;
    arc.seek(block_position, SeekFrom::start);
    bool packed_already = is_whole_block(src, length);
    if (length > kPackedHeaderSize && how.method != 0 && !has_magic(peek_long_be(src))) {
        r.packed = pack_block(src, arc, work, length, length, how.pack).packed_size;
        if (r.packed < length && block_unpacks_to_source(src, arc, block_position, length, how.check)) {
            r.status = ST_OK;
            return r;
        }
        arc.seek(block_position, SeekFrom::start);
    }
    r.packed = length;
    src.seek(0, SeekFrom::start);
    // A file packed already goes in as it is; any other is stored.
    if (!packed_already) {
        write_long_be(kMagicLong, arc);
        write_long_be(length, arc);
    }
    copy_region(src, arc, length);
    r.status = ST_STORING;
    return r;
}

MemberAhead pack_member_ahead(const std::string& host, const MemberPacking& how, std::uint64_t size_limit,
                              PackWorkspace* tables) {
    MemberAhead ahead;
    try {
        // A link is read through, as the run's thread reads it: the archive
        // never replaces its sources. Whatever cannot be read whole here the
        // run's thread meets again, and reports, when it packs the member.
        WholeFile whole = read_whole_file(host, size_limit, true);
        if (!whole.ok()) return ahead;
        ahead.source = std::move(whole.bytes);
        MemberPacking here = how;
        here.pack.progress = how.pack.progress ? &ahead.progress : nullptr;
        here.check.progress = nullptr;
        here.pack.workspace = tables;
        // The block is built at offset 0 of its own stream: the packer's
        // output does not depend on where the block stands.
        MemoryStream src(ahead.source);
        MemoryStream arc;
        MemoryStream work;
        ahead.stored = store_member(src, arc, work, 0, here);
        ahead.block = arc.contents();
        ahead.ready = true;
    } catch (...) {
        // Whatever stopped the worker (memory, a failed read) the run's
        // thread meets again, and reports, when it packs the member itself.
        ahead = MemberAhead{};
    }
    return ahead;
}

MemberStored store_member_ahead(const MemberAhead& ahead, Stream& src, Stream& arc, Stream& work,
                                std::uint32_t block_position, const MemberPacking& how) {
    if (ahead.ready) {
        std::vector<std::uint8_t> now;
        if (read_source_as(src, ahead.source, now) && now == ahead.source) {
            if (how.pack.progress) ahead.progress.replay(*how.pack.progress);
            arc.seek(block_position, SeekFrom::start);
            write_block(ahead.block.data(), static_cast<std::uint32_t>(ahead.block.size()), arc);
            return ahead.stored;
        }
    }
    src.seek(0, SeekFrom::start);
    return store_member(src, arc, work, block_position, how);
}

unsigned archive_worker_threads(std::size_t member_count) {
    return member_count < 2 ? 0 : worker_count(std::getenv("VEL_THREADS"), usable_processors());
}

void set_member_turn_hook(MemberTurnHook hook) { turn_hook() = std::move(hook); }

void call_member_turn_hook(const std::string& path) {
    if (turn_hook()) turn_hook()(path);
}

}  // namespace vel
