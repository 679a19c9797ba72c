// A plain match finder that does exactly what the packer's decisions are
// defined by: pair chains walked from oldest to newest, every chain to its
// end, in a 64 KB window buffer with ring slots. Slow and obviously right;
// the tests and the fuzzer hold the packer's own finder to it.
#pragma once

#include <memory>

#include "codec/match_finder.hpp"

namespace vel::test {

std::unique_ptr<ChunkScanner> make_reference_match_finder(const ScanSetup& setup);

}  // namespace vel::test
