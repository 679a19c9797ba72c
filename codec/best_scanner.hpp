// The chunk scanner of the best-packing mode: for every chunk it finds the
// matches of all its positions, has the method's parse choose the items,
// and hands them to the coder as the default scanner does, so the coders,
// the bit writers and the leeway count work on the result unchanged.
#pragma once

#include <memory>

#include "codec/match_finder.hpp"

namespace vel {

std::unique_ptr<ChunkScanner> make_best_scanner(const ScanSetup& setup);

}  // namespace vel
