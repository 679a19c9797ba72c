/*
 * Runs unpack_block from one in-memory stream to another and returns whatever reached the output
 * together with the status, also when that reports an error.
 */
#include "codec/block_unpacker.hpp"
#include "codec/memory_codec.hpp"
#include "io/stream.hpp"

namespace vel {

MemoryUnpackResult unpack_memory(const std::vector<std::uint8_t>& block, const UnpackParams& params) {
    MemoryStream source(block);
    MemoryStream dest;
    UnpackResult r = unpack_block(source, dest, params);
    MemoryUnpackResult out;
    out.status = r.status;
    out.output = dest.contents();
    out.packed_size = r.packed_size;
    return out;
}

}  // namespace vel
