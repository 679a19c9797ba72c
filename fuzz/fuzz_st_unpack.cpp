// Arbitrary bytes as a packed ST program through its unpacker, by the run
// of carried_unpack_run.hpp; a rebuilt program starts with its header.
#include <cstddef>
#include <cstdint>

#include "carried_unpack_run.hpp"
#include "targets/atari_st.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto outcome = vel::fuzz::run_carried_unpack({vel::packed_st_layout, vel::unpack_st, "ST"}, data, size);
    if (outcome && outcome->status == vel::ST_OK) vel::fuzz::check(outcome->output.size() >= 28);
    return 0;
}
