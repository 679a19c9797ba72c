// What the packer and the unpacker need from the run settings, passed
// explicitly so that the codec can run on memory without the command line.
#pragma once

#include <cstdint>

#include "cli/run_settings.hpp"
#include "codec/pack_trace.hpp"

namespace vel {

struct CodecParams {
    int method = 1;  // 0 stored, 1 or 2
    std::uint16_t key = 0;
    std::uint16_t file_type = TYPE_DATA;
    std::uint16_t command = CMD_PACK;  // the verify command changes the key rule
    std::uint16_t window_size = 32768;
    std::uint16_t max_match = 4096;
    std::uint32_t block_size = 12288;
    bool progress = false;  // draw the progress figure on standard output
    PackTrace* trace = nullptr;  // when set, every packed block adds its costs here
    bool best = false;      // best packing: the parse that costs fewest bits, same format

    // The limits that the command line derives from a method.
    static CodecParams for_method(int method, std::uint16_t key = 0,
                                  std::uint16_t file_type = TYPE_DATA) {
        CodecParams p;
        p.method = method;
        p.key = key;
        p.file_type = file_type;
        if (method == 2) {
            p.window_size = 4096;
            p.max_match = 255;
        }
        return p;
    }

    // The run's own settings, as the commands use them.
    static CodecParams from_settings() {
        CodecParams p;
        p.method = settings.method;
        p.key = settings.key;
        p.file_type = settings.file_type;
        p.command = settings.command;
        p.window_size = settings.window_size;
        p.max_match = settings.max_match;
        p.block_size = settings.block_size;
        p.best = settings.best;
        p.progress = settings.show_progress;
        p.trace = settings.pack_trace;
        return p;
    }
};

}  // namespace vel
