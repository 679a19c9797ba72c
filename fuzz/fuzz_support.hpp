// What the fuzz targets share: the breach check, a quiet standard output,
// the statuses an unpacker may end with, the packing run a mode byte
// chooses, big-endian fields of built blocks, and the round trip of a packed
// block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/codec_params.hpp"
#include "codec/memory_codec.hpp"
#include "codec/packed_format.hpp"

namespace vel::fuzz {

using Bytes = std::vector<std::uint8_t>;

// A breach: the fuzzer stops at once with the input that caused it.
inline void check(bool ok) {
    if (!ok) std::abort();
}

// Sends standard output to nowhere, once per process: progress figures and
// file lines have no place in a fuzzing run.
inline void quiet_stdout() {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    check(quiet);
}

// The statuses unpacking one block may end with.
inline bool is_block_status(int s) {
    return s == ST_OK || s == ST_PACKED_CRC || s == ST_UNPACKED_CRC || s == ST_KEY_REQUIRED || s == ST_WRONG_KEY;
}
// Those, and the refusal of a file that is not packed: what unpacking a
// packed file of a target type may end with.
inline bool is_file_unpack_status(int s) { return is_block_status(s) || s == ST_NOT_PACKED; }

// The packing run a mode byte chooses: bit 0 method 2 (else 1), bit 1 a key
// (key_base times the high four bits, made odd), bit 2 the key stored in the
// stream.
inline PackParams pack_params_of_mode(std::uint8_t mode, std::uint16_t key_base) {
    const int method = (mode & 1) ? 2 : 1;
    const std::uint16_t key = (mode & 2) ? static_cast<std::uint16_t>(key_base * (mode >> 4 | 1)) : 0;
    const KeyPlace place = (mode & 4) ? KeyPlace::stored : KeyPlace::not_stored;
    return PackParams::for_method(method, key, place);
}

// A breach unless the block unpacks, with what unpacks what params packed,
// to input.
inline void check_unpacks_to(const Bytes& block, const PackParams& params, const Bytes& input) {
    const MemoryUnpackResult back = unpack_memory(block, UnpackParams::matching(params));
    check(back.status == ST_OK && back.output == input);
}

// Big-endian fields of n bytes (at most 4): appended, and read.
inline void put_be(Bytes& out, std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t get_be(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace vel::fuzz
