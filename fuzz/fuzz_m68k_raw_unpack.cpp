// Arbitrary bytes as a packed raw 68000 file through its unpacker, by the
// run of carried_unpack_run.hpp.
#include <cstddef>
#include <cstdint>

#include "carried_unpack_run.hpp"
#include "targets/raw_68000.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    vel::fuzz::run_carried_unpack({vel::packed_68000_layout, vel::unpack_68000, "MC68"}, data, size);
    return 0;
}
