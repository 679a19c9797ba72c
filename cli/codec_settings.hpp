// The codec's parameters as the run's settings give them, and the packer and
// unpacker over the run's stream slots.
#pragma once

#include <cstdint>

#include "cli/run_settings.hpp"
#include "codec/block_packer.hpp"
#include "codec/block_unpacker.hpp"
#include "codec/codec_params.hpp"
#include "io/fatal.hpp"
#include "io/stream_slots.hpp"

namespace vel {

// Where a keyed stream keeps its key: in the stream for every file type but DATA.
inline KeyPlace key_place_of(std::uint16_t file_type) {
    return file_type == TYPE_DATA ? KeyPlace::not_stored : KeyPlace::stored;
}

// Method, limits, key, best packing, the size report's trace and, on a
// terminal, the progress figure.
inline PackParams pack_params(const RunSettings& s) {
    PackParams p;
    p.method = s.method;
    p.window_size = s.window_size;
    p.max_match = s.max_match;
    p.block_size = s.block_size;
    p.key = s.key;
    p.key_place = key_place_of(s.file_type);
    p.best = s.best;
    p.trace = s.pack_trace;
    p.progress = s.progress;
    return p;
}

// Where the key is kept for the file type; the verify command takes a
// carried key when none was given.
inline UnpackParams unpack_params_for(std::uint16_t file_type, std::uint16_t command) {
    UnpackParams p;
    p.key_place = key_place_of(file_type);
    p.take_stored_key = command == CMD_VERIFY;
    return p;
}

// The key in force, its place and rule as above, and the progress figure as
// for packing.
inline UnpackParams unpack_params(const RunSettings& s) {
    UnpackParams p = unpack_params_for(s.file_type, s.command);
    p.key = s.key;
    p.progress = s.progress;
    return p;
}

// Packs length bytes of the source slot to the destination slot with the
// first temporary as the item stream; leaves the packed size in
// totals.packed_len.
inline PackResult pack_block(std::uint32_t length, std::uint32_t limit) {
    if (!slots.source_stream || !slots.dest_stream || !slots.temp1_stream) fatal_error(ERR_INTERNAL, "pack_block");
    PackResult r = pack_block(*slots.source_stream, *slots.dest_stream, *slots.temp1_stream, length, limit,
                              pack_params(settings));
    totals.packed_len = r.packed_size;
    return r;
}

// Unpacks the block at the source slot's position to the destination slot.
// Leaves the packed size in totals.packed_len and the block's method in
// settings.method; returns the status.
inline int unpack_block() {
    UnpackResult r = unpack_block(*slots.source_stream, *slots.dest_stream, unpack_params(settings));
    totals.packed_len = r.packed_size;
    settings.method = static_cast<std::int16_t>(r.method);
    return r.status;
}

}  // namespace vel
