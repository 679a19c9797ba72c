/*
 * Packs and unpacks a buffer as a single block, over streams in memory. The functions that take a
 * Job only derive codec parameters from it and hand them to the _with functions, which do the
 * work. A packed result passes through two gates in order, its size and then a trial unpacking,
 * and the status they leave tells the caller whether the bytes may be used.
 */
#include "lib/data_path.hpp"

#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/crc_sink_stream.hpp"
#include "codec/packed_format.hpp"
#include "codec/stored_block.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pack_verdict.hpp"

namespace vel::lib {

namespace {

// Both tests are needed: a good status alone does not show that the bytes equal the input.
bool unpacks_to(const std::vector<std::uint8_t>& block, const std::vector<std::uint8_t>& input,
                const UnpackParams& params) {
    MemoryStream source(block);
    MemoryStream unpacked;
    return unpack_block(source, unpacked, params).status == ST_OK && unpacked.contents() == input;
}

}  // namespace

Worked pack_data(const Job& job, const std::vector<std::uint8_t>& input) {
    return pack_data_with(job.data_pack_params(), job.data_unpack_params(), job.force, input);
}

Worked pack_data_with(const PackParams& pack, const UnpackParams& proof, bool force,
                      const std::vector<std::uint8_t>& input) {
    // The codec counts in 32 bits, so a caller must refuse larger input first, as pack() does.
    const auto length = static_cast<std::uint32_t>(input.size());
    MemoryStream source(input);
    Worked w;
    if (carried_stub(source) || data_packed_already(source, length)) {
        w.status = ST_ALREADY_PACKED;
        return w;
    }
    MemoryStream dest;
    MemoryStream items;
    // The second length is the limit on the output: a block that reaches it has saved nothing.
    const PackResult r = pack_block(source, dest, items, length, length, pack);
    w.status = ST_OK;
    if (r.packed_size >= length && force) {
        // Packing has moved both streams, so the stored block must start again from byte 0 of
        // each.
        source.seek(0, SeekFrom::start);
        dest.seek(0, SeekFrom::start);
        write_stored_block(source, dest, length);
        w.status = ST_STORING;
    }
    w.bytes = dest.contents();
    w.length = w.bytes.size();
    w.status = judged_by_size(w.status, length, w.length, force);
    // On a failed proof the bytes stay in w, so callers must go by the status.
    if (output_kept(w.status) && !unpacks_to(w.bytes, input, proof)) w.status = ST_CANT_PACK;
    return w;
}

Worked unpack_data(const Job& job, const std::vector<std::uint8_t>& packed, bool verify) {
    return unpack_data_with(job.data_unpack_params(), packed, verify);
}

Worked unpack_data_with(const UnpackParams& params, const std::vector<std::uint8_t>& packed, bool verify) {
    MemoryStream source(packed);
    Worked w;
    // The peek leaves the position at 0, where unpack_block expects the header.
    if (!has_magic(peek_long_be(source))) {
        w.status = ST_NOT_PACKED;
        return w;
    }
    if (verify) {
        CrcSinkStream sink;
        const UnpackResult r = unpack_block(source, sink, params);
        w.status = r.status;
        w.method = static_cast<int>(r.method);
        w.length = sink.length();
        return w;
    }
    MemoryStream dest;
    const UnpackResult r = unpack_block(source, dest, params);
    w.status = r.status;
    w.method = static_cast<int>(r.method);
    w.bytes = dest.contents();
    w.length = w.bytes.size();
    return w;
}

}  // namespace vel::lib
