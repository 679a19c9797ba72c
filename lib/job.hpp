// What one library call is asked to do, in the layers' terms: the options
// checked and turned into a file type index and the settings that follow
// from them, and what a file type's path gives back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec_params.hpp"
#include "vel/vel.hpp"

namespace vel::lib {

struct Job {
    std::uint16_t file_type = 0;  // TYPE_DATA, TYPE_PC, ...
    int method = 1;
    std::uint16_t key = 0;        // cleared for the types that take none
    bool self_verify = false;     // likewise
    bool best = false;
    bool force = false;
    std::uint32_t exec_offset = 0;

    // A data file's block: the method's limits, the key never stored.
    PackParams data_pack_params() const;
    UnpackParams data_unpack_params() const;
};

// The job the options ask for, or nothing with the reason in why. The
// method is checked only for packing: unpacking takes it from the header.
std::optional<Job> make_job(const Options& options, bool packing, std::string& why);

// What a file type's path gave: its status (for packing, judged by the
// output's size and by its proof), the bytes it made (for verifying, none)
// and their length.
struct Worked {
    int status = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t length = 0;
    // Unpacking: the method the packed file was found to use, when its path
    // tells one (the command line shows it on the file's line).
    std::optional<int> method;
};

}  // namespace vel::lib
