// Packs arbitrary bytes in best packing: whatever the bytes, the block
// unpacks to them with the plain unpacker, or did not shrink.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/memory_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 100000) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> input(data + 1, data + size);
    const int method = (mode & 1) ? 2 : 1;
    const std::uint16_t key = (mode & 2) ? static_cast<std::uint16_t>(0x2468 * (mode >> 4 | 1)) : 0;
    const vel::KeyPlace place = (mode & 4) ? vel::KeyPlace::stored : vel::KeyPlace::not_stored;
    vel::PackParams params = vel::PackParams::for_method(method, key, place);
    params.best = true;
    // Small blocks sometimes, so that chunk ends and the look past them meet
    // every kind of item.
    if (mode & 8) params.block_size = 64 + (mode >> 4) * 97u;
    const auto length = static_cast<std::uint32_t>(input.size());
    vel::MemoryPackResult best = vel::pack_memory(input, params, length * 2 + 64);
    if (length > 18) {
        vel::MemoryUnpackResult back = vel::unpack_memory(best.block, vel::UnpackParams::matching(params));
        if (back.status != 0 || back.output != input) std::abort();
    }
    return 0;
}
