// unpack() and verify(): the unpack and verify commands' steps for one buffer.
#include <limits>

#include "codec/block_unpacker.hpp"
#include "codec/packed_format.hpp"
#include "io/command_and_type.hpp"
#include "io/stream.hpp"
#include "lib/data_path.hpp"
#include "lib/executable_path.hpp"
#include "lib/guarded.hpp"
#include "lib/job.hpp"
#include "vel/vel.hpp"

namespace vel::lib {

namespace {

// The shared body of unpack and verify, which differ only in the flag. It runs inside guarded(),
// so a read past the end or a failed allocation comes back as a failed result instead of an
// exception.
Result unpack_or_verify(std::span<const std::uint8_t> packed, const Options& options, bool verify) {
    return guarded(packed.size(), [&] {
        Result r;
        // Both lengths start as the input's size, so every early return reports the buffer as
        // unchanged.
        r.unpacked_length = r.packed_length = packed.size();
        std::string why;
        const std::optional<Job> job = make_job(options, false, why);
        if (!job) {
            r.status = Status::bad_options;
            r.message = why;
            return r;
        }
        const std::vector<std::uint8_t> bytes(packed.begin(), packed.end());
        // A stream of its own for the header test; the paths below open theirs on the same bytes.
        MemoryStream probe(bytes);
        // Larger than any packed file can be, or shorter than its header.
        if (packed.size() > std::numeric_limits<std::uint32_t>::max() || !holds_block_header(probe)) {
            r.status = Status::not_packed;
            return r;
        }
        Worked w = job->file_type == TYPE_DATA ? unpack_data(*job, bytes, verify)
                                               : unpack_executable(*job, bytes, verify);
        // The cast relies on the ST_ codes having the same numbers as the Status values.
        r.status = static_cast<Status>(w.status);
        // Output made before an error was found is dropped here. For verifying w.bytes is empty,
        // so only the length is passed on.
        if (r.ok()) {
            r.bytes = std::move(w.bytes);
            r.unpacked_length = w.length;
        }
        return r;
    });
}

}  // namespace

Result unpack(std::span<const std::uint8_t> packed, const Options& options) {
    return unpack_or_verify(packed, options, false);
}

Result verify(std::span<const std::uint8_t> packed, const Options& options) {
    return unpack_or_verify(packed, options, true);
}

}  // namespace vel::lib
