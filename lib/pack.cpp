// pack(): the pack command's steps for one buffer.
#include <limits>

#include "codec/packed_format.hpp"
#include "io/command_and_type.hpp"
#include "lib/data_path.hpp"
#include "lib/executable_path.hpp"
#include "lib/guarded.hpp"
#include "lib/job.hpp"
#include "targets/pack_verdict.hpp"
#include "vel/vel.hpp"

namespace vel::lib {

Result pack(std::span<const std::uint8_t> input, const Options& options) {
    return guarded(input.size(), [&] {
        Result r;
        r.unpacked_length = r.packed_length = input.size();
        std::string why;
        const std::optional<Job> job = make_job(options, true, why);
        if (!job) {
            r.status = Status::bad_options;
            r.message = why;
            return r;
        }
        // Sizes the formats cannot describe are refused, never wrapped; so
        // are files too small to gain anything.
        if (input.size() > std::numeric_limits<std::uint32_t>::max() || too_small_to_pack(input.size(), job->force)) {
            r.status = Status::cant_pack;
            return r;
        }
        const std::vector<std::uint8_t> bytes(input.begin(), input.end());
        Worked w = job->file_type == TYPE_DATA ? pack_data(*job, bytes) : pack_executable(*job, bytes);
        r.status = static_cast<Status>(w.status);
        if (r.packed()) {
            r.bytes = std::move(w.bytes);
            r.packed_length = w.length;
        }
        return r;
    });
}

}  // namespace vel::lib
