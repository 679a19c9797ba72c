// Packs arbitrary bytes with the packer's match finder and with the plain
// one that walks every pair chain to its end: the blocks must be identical,
// and a block that shrank must unpack to the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/memory_codec.hpp"
#include "../tests/support/pack_corpus.cpp"
#include "../tests/support/reference_match_finder.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 200000) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> input(data + 1, data + size);
    const int method = (mode & 1) ? 2 : 1;
    const std::uint16_t key = (mode & 2) ? static_cast<std::uint16_t>(0x1357 * (mode >> 4 | 1)) : 0;
    const vel::KeyPlace place = (mode & 4) ? vel::KeyPlace::stored : vel::KeyPlace::not_stored;
    vel::PackParams params = vel::PackParams::for_method(method, key, place);
    // Sometimes a tight limit, sometimes room for the whole stream.
    const auto length = static_cast<std::uint32_t>(input.size());
    const std::uint32_t limit = (mode & 8) ? length : length * 2 + 64;

    vel::MemoryPackResult fast = vel::pack_memory(input, params, limit);
    vel::MemoryPackResult plain = vel::test::pack_memory_reference(input, params, limit);
    if (fast.block != plain.block || fast.packed_size != plain.packed_size || fast.leeway != plain.leeway) std::abort();

    if (length > 18 && fast.packed_size < limit) {
        vel::MemoryUnpackResult back = vel::unpack_memory(fast.block, vel::UnpackParams::matching(params));
        if (back.status != 0 || back.output != input) std::abort();
    }
    return 0;
}
