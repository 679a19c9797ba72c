// The job the type handlers are given, as the run's settings describe it.
#pragma once

#include "cli/codec_settings.hpp"
#include "cli/run_settings.hpp"
#include "targets/type_job.hpp"

namespace vel {

// The codec's parameters of the run, its V stubs, exec offset and, on a
// terminal, the Amiga hunk listing; the library's stubs.
inline TypeJob type_job(const RunSettings& s) {
    TypeJob job;
    job.pack = pack_params(s);
    job.unpack = unpack_params(s);
    job.self_verify = s.self_verify;
    job.exec_offset = s.exec_offset;
    job.show_listing = s.show_progress;
    return job;
}

}  // namespace vel
