/*
 * Builds a job for one file type and runs that type's pack, check and unpack handlers on memory
 * streams, capturing what they print. The same TypeRun serves both directions, so packing and
 * unpacking share one key.
 */
#include "tests/support/type_runs.hpp"

#include <memory>
#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "targets/stub_library.hpp"
#include "targets/type_handlers.hpp"
#include "tests/support/capture_stdout.hpp"

namespace vel::test {

Stub TypeRun::stub(const char* other_prefix) const { return job_stub(job, other_prefix ? other_prefix : prefix.c_str()); }

std::string TypeRun::name() const { return stub().name + (job.pack.best ? " best" : ""); }

TypeRun type_pack_run(std::uint16_t file_type, const std::string& stub_prefix, int method, std::uint16_t key,
                      bool verify) {
    TypeRun run;
    run.file_type = file_type;
    run.prefix = stub_prefix;
    run.job.pack = PackParams::for_method(method, key, KeyPlace::stored);
    run.job.unpack = UnpackParams::with_key(key, KeyPlace::stored);
    run.job.self_verify = verify;
    return run;
}

TypePacked pack_as_type(const TypeRun& run, const Bytes& input) {
    TypePacked p;
    MemoryStream src(input);
    MemoryStream dst;
    MemoryStream work;
    const TypeHandlers h = type_handlers(run.file_type, false);
    // Without a pack handler the status stays -1 and the file empty.
    if (!h.pack) return p;
    p.screen = capture_stdout([&] {
        const TypeResult r = h.pack({src, dst, &work}, run.job);
        p.status = r.status;
        p.stub_name = r.stub_name;
        p.file = dst.contents();
        // Statuses below ST_CANT_PACK count as packed. Packing has moved both streams, so they are
        // rewound before the check reads them.
        if (p.status < ST_CANT_PACK) {
            src.seek(0, SeekFrom::start);
            dst.seek(0, SeekFrom::start);
            p.checked = h.check({src, dst}, run.job);
        }
    });
    return p;
}

// status must not be null; it gets -1 when the type has no unpack handler. Otherwise it gets the
// handler's status, and whatever was written is returned even if that reports a failure.
Bytes unpack_as_type(const TypeRun& run, const Bytes& packed, int* status) {
    MemoryStream src(packed);
    MemoryStream dst;
    const TypeHandlers h = type_handlers(run.file_type, false);
    if (!h.unpack) {
        *status = -1;
        return {};
    }
    // As "u" takes the key: the one in force, no stored key taken for it.
    TypeJob job = run.job;
    job.unpack.take_stored_key = false;
    capture_stdout([&] { *status = h.unpack({src, dst}, job).status; });
    return dst.contents();
}

}  // namespace vel::test
