// What the packer and the unpacker are told, in the codec's own terms: a
// method and its limits, a key and whether the stream carries it. The
// command line turns its settings into these; tests, tools and other
// programs fill them directly.
#pragma once

#include <cstdint>

#include "codec/pack_trace.hpp"
#include "codec/progress.hpp"

namespace vel {

class PackWorkspace;

// Whether a keyed stream carries its key after the flag bits. Every file type
// but plain data does; blocks of data files and archive members never do.
enum class KeyPlace : std::uint8_t { not_stored, stored };

struct PackParams {
    int method = 1;  // 1 or 2
    std::uint16_t window_size = 32768;
    std::uint16_t max_match = 4096;
    std::uint32_t block_size = 12288;
    std::uint16_t key = 0;  // 0: not keyed
    KeyPlace key_place = KeyPlace::not_stored;
    bool best = false;  // best packing: the parse that costs fewest bits, same format
    PackTrace* trace = nullptr;  // when set, every packed block adds its costs here
    Progress* progress = nullptr;  // when set, told how far each block has come
    // When set, the finder's tables are kept there from run to run instead of
    // being allocated and cleared for each (codec/pack_workspace.hpp); the
    // packed bytes are the same.
    PackWorkspace* workspace = nullptr;

    // A method with the window and longest match the format gives it.
    static PackParams for_method(int method, std::uint16_t key = 0, KeyPlace place = KeyPlace::not_stored) {
        PackParams p;
        p.method = method;
        p.key = key;
        p.key_place = place;
        if (method == 2) {
            p.window_size = 4096;
            p.max_match = 255;
        }
        return p;
    }
};

struct UnpackParams {
    std::uint16_t key = 0;  // the key in force; 0: none given
    KeyPlace key_place = KeyPlace::not_stored;
    // With no key given, a stored key is taken instead of refusing the block
    // (checking a packed executable needs no key).
    bool take_stored_key = false;
    Progress* progress = nullptr;  // when set, told how far large blocks have come

    static UnpackParams with_key(std::uint16_t key, KeyPlace place = KeyPlace::not_stored) {
        UnpackParams p;
        p.key = key;
        p.key_place = place;
        return p;
    }
    // What unpacks the blocks that these parameters packed.
    static UnpackParams matching(const PackParams& packed) { return with_key(packed.key, packed.key_place); }
};

}  // namespace vel
