// Packs arbitrary bytes with the packer's match finder and with the plain
// one that walks every pair chain to its end: the blocks must be identical,
// and a block that shrank must unpack to the input. Packed again through a
// workspace that another input has just used (the input's back half, with
// the other method), it must come out the same.
#include <cstdint>
#include <vector>

#include "codec/memory_codec.hpp"
#include "codec/pack_workspace.hpp"
#include "fuzz_support.hpp"
#include "../tests/support/pack_corpus.cpp"
#include "../tests/support/reference_match_finder.cpp"

using namespace vel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 200000) return 0;
    const std::uint8_t mode = data[0];
    const Bytes input(data + 1, data + size);
    const vel::PackParams params = pack_params_of_mode(mode, 0x1357);
    // Sometimes a tight limit, sometimes room for the whole stream.
    const auto length = static_cast<std::uint32_t>(input.size());
    const std::uint32_t limit = (mode & 8) ? length : length * 2 + 64;

    const vel::MemoryPackResult fast = vel::pack_memory(input, params, limit);
    const vel::MemoryPackResult plain = vel::test::pack_memory_reference(input, params, limit);
    check(fast.block == plain.block && fast.packed_size == plain.packed_size && fast.leeway == plain.leeway);
    if (length > 18 && fast.packed_size < limit) check_unpacks_to(fast.block, params, input);

    vel::PackWorkspace workspace;
    vel::PackParams other = vel::PackParams::for_method(3 - params.method);
    other.workspace = &workspace;
    (void)vel::pack_memory(Bytes(input.begin() + static_cast<std::ptrdiff_t>(input.size() / 2), input.end()), other);
    vel::PackParams kept = params;
    kept.workspace = &workspace;
    const vel::MemoryPackResult again = vel::pack_memory(input, kept, limit);
    check(again.block == fast.block && again.packed_size == fast.packed_size && again.leeway == fast.leeway);
    return 0;
}
