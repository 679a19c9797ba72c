/*
 * Turns the caller's options into a Job, or into a reason for refusing them, and derives the codec
 * parameters for data files from it. The type is settled first, because it decides whether the key
 * and self-verify settings count.
 */
#include "lib/job.hpp"

#include "io/command_and_type.hpp"
#include "targets/stub_name.hpp"

namespace vel::lib {

namespace {

std::optional<std::uint16_t> type_index(FileType type) {
    switch (type) {
        case FileType::data: return TYPE_DATA;
        case FileType::pc: return TYPE_PC;
        case FileType::amiga: return TYPE_AMIGA;
        case FileType::st: return TYPE_ST;
        case FileType::m68000: return TYPE_68000;
        case FileType::lynx: return TYPE_LYNX;
    }
    // Reached when the caller cast a number outside the enumeration to FileType; make_job reports
    // it as an unknown type.
    return std::nullopt;
}

}  // namespace

PackParams Job::data_pack_params() const {
    PackParams p = PackParams::for_method(method, key, KeyPlace::not_stored);
    p.best = best;
    return p;
}

// The key's place must agree with data_pack_params, or the proof after packing would misread the
// block.
UnpackParams Job::data_unpack_params() const { return UnpackParams::with_key(key, KeyPlace::not_stored); }

std::optional<Job> make_job(const Options& options, bool packing, std::string& why) {
    const std::optional<std::uint16_t> type = type_index(options.type);
    if (!type) {
        why = "unknown file type";
        return std::nullopt;
    }
    if (packing && options.method != 1 && options.method != 2) {
        why = "the method must be 1 or 2, not " + std::to_string(options.method);
        return std::nullopt;
    }
    Job job;
    job.file_type = *type;
    job.method = options.method;
    // A key given for a type that takes none is dropped, not refused: key 5 becomes 0 and the job
    // goes on.
    const bool takes = type_takes_key_and_verify(job.file_type);
    job.key = takes ? options.key : 0;
    job.self_verify = takes && options.self_verify;
    job.best = options.best;
    job.force = options.force;
    job.exec_offset = options.exec_offset;
    return job;
}

}  // namespace vel::lib
