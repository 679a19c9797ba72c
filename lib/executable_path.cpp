/*
 * Runs a program through the handlers of its file type, over streams in memory. Packing looks for
 * a carried stub, picks the handlers, packs, judges the size and lets the type's own check compare
 * output and source; unpacking picks the handlers and runs one. The steps share the streams and
 * each may move them, so they are rewound between steps.
 */
#include "lib/executable_path.hpp"

#include "codec/packed_format.hpp"
#include "io/fatal.hpp"
#include "io/stream.hpp"
#include "io/stream_helpers.hpp"
#include "targets/carried_stub.hpp"
#include "targets/pack_verdict.hpp"
#include "targets/type_handlers.hpp"

namespace vel::lib {

namespace {

// What the command line gives the handlers for the same options: the
// method's limits, the key stored in the stream, the library's stubs, and
// for verifying the key the packed program carries.
TypeJob type_job_for(const Job& job, bool verify) {
    TypeJob t;
    t.pack = PackParams::for_method(job.method, job.key, KeyPlace::stored);
    t.pack.best = job.best;
    // The key's place must match the one used for packing, since the proof unpacks with this same
    // job.
    t.unpack = UnpackParams::with_key(job.key, KeyPlace::stored);
    t.unpack.take_stored_key = verify;
    t.self_verify = job.self_verify;
    t.exec_offset = job.exec_offset;
    return t;
}

TypeHandlers handlers_for(std::uint16_t file_type, Stream& source) {
    // The length is tested first so that a file of 0 or 1 bytes is not peeked past its end. 0x4D5A
    // is "MZ", the mark that opens a DOS EXE.
    const bool is_exe = file_length(source) >= 2 && peek_word_be(source) == 0x4D5A;
    TypeHandlers h = type_handlers(file_type, is_exe);
    // A type must have all three handlers, even when only one is about to run; otherwise the call
    // ends with a fatal error, which guarded() turns into a failed result.
    if (!h.pack || !h.unpack || !h.check) fatal_error(ERR_INTERNAL, "no packer for the file type");
    return h;
}

}  // namespace

Worked pack_executable(const Job& job, const std::vector<std::uint8_t>& input) {
    return pack_executable_with(job.file_type, type_job_for(job, false), job.force, input);
}

Worked pack_executable_with(std::uint16_t file_type, const TypeJob& t, bool force,
                            const std::vector<std::uint8_t>& input) {
    MemoryStream source(input);
    MemoryStream dest;
    MemoryStream work;
    Worked w;
    if (carried_stub(source)) {
        w.status = ST_ALREADY_PACKED;
        return w;
    }
    const TypeHandlers h = handlers_for(file_type, source);
    source.seek(0, SeekFrom::start);
    // The third stream is working space for the packer's items; unpacking and checking are given
    // none.
    const TypeResult r = h.pack({source, dest, &work}, t);
    w.status = judged_by_size(r.status, input.size(), dest.size(), force);
    // The check reads both streams from the start, wherever the packer left them.
    source.seek(0, SeekFrom::start);
    dest.seek(0, SeekFrom::start);
    if (output_kept(w.status) && !h.check({source, dest}, t)) w.status = ST_CANT_PACK;
    w.bytes = dest.contents();
    w.length = w.bytes.size();
    return w;
}

Worked unpack_executable(const Job& job, const std::vector<std::uint8_t>& packed, bool verify) {
    return unpack_executable_with(job.file_type, type_job_for(job, verify), packed, verify);
}

Worked unpack_executable_with(std::uint16_t file_type, const TypeJob& t, const std::vector<std::uint8_t>& packed,
                              bool verify) {
    MemoryStream source(packed);
    const TypeHandlers h = handlers_for(file_type, source);
    source.seek(0, SeekFrom::start);
    // Unpackers go back over what they wrote (an EXE header's words), so
    // even verifying needs the output whole.
    MemoryStream dest;
    Worked w;
    const TypeResult r = h.unpack({source, dest}, t);
    w.status = r.status;
    // The handler may report no method, and then w.method stays empty rather than holding a
    // made-up number.
    if (r.method) w.method = static_cast<int>(*r.method);
    // The length is taken for verifying too, where it is all that remains of the output.
    w.length = dest.size();
    if (!verify) w.bytes = dest.contents();
    return w;
}

}  // namespace vel::lib
