// Packs arbitrary bytes in best packing: whatever the bytes, the block
// unpacks to them with the plain unpacker, or did not shrink.
#include <cstdint>
#include <vector>

#include "codec/memory_codec.hpp"
#include "fuzz_support.hpp"

using namespace vel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 100000) return 0;
    const std::uint8_t mode = data[0];
    const Bytes input(data + 1, data + size);
    vel::PackParams params = pack_params_of_mode(mode, 0x2468);
    params.best = true;
    // Small blocks sometimes, so that chunk ends and the look past them meet
    // every kind of item.
    if (mode & 8) params.block_size = 64 + (mode >> 4) * 97u;
    const auto length = static_cast<std::uint32_t>(input.size());
    const vel::MemoryPackResult best = vel::pack_memory(input, params, length * 2 + 64);
    if (length > 18) check_unpacks_to(best.block, params, input);
    return 0;
}
