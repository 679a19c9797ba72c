/*
 * Holds the steps the type handlers share: choosing a stub, unpacking the block behind one,
 * checking an output and filling in results. Both result makers measure the streams when called,
 * so they belong after the last write.
 */
#include "targets/type_job.hpp"

#include <cstring>

#include "codec/block_unpacker.hpp"
#include "io/stream_helpers.hpp"
#include "targets/stub_name.hpp"

namespace vel {

Stub job_stub(const TypeJob& job, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    // The '_' must follow the prefix directly: "AM" takes "AM_1.BIN" but not "AMX_1.BIN".
    if (job.stub && job.stub.name.compare(0, n, prefix) == 0 && job.stub.name.size() > n && job.stub.name[n] == '_')
        return job.stub;
    // Key 0 means unkeyed: "EXE", method 2, key 0 and self_verify give "EXE_2V.BIN".
    return extract_stub(stub_name(prefix, job.pack.method, job.pack.key != 0, job.self_verify));
}

TypeResult pack_result(int status, const TypeStreams& io, const Stub* stub) {
    TypeResult r;
    r.status = static_cast<Status>(status);
    r.unpacked_length = file_length(io.in);
    r.packed_length = file_length(io.out);
    if (stub && *stub) {
        r.stub_name = stub->name;
        r.stub_length = stub->length();
    }
    return r;
}

TypeResult unpack_block_behind_stub(const TypeStreams& io, const TypeJob& job, StubLayout layout) {
    io.in.seek(0, SeekFrom::start);
    // On a mismatch nothing is unpacked and the method stays empty.
    if (!layout(io.in, run_stub(job))) return unpack_result(ST_NOT_PACKED, io, std::nullopt);
    const UnpackResult r = unpack_block(io.in, io.out, job.unpack);
    return unpack_result(r.status, io, r.method);
}

TypeResult unpack_result(int status, const TypeStreams& io, std::optional<int> method) {
    TypeResult r;
    r.status = static_cast<Status>(status);
    // The streams swap roles against pack_result: here out holds the unpacked data.
    r.unpacked_length = file_length(io.out);
    r.packed_length = file_length(io.in);
    r.method = method;
    return r;
}

bool check_output(const TypeStreams& io, const TypeJob& job, const CheckVerify& verify, std::uint32_t largest) {
    if (!io.out.flush()) return false;
    const std::uint32_t length = file_length(io.in);
    // Tested before the buffer is allocated; an original over the limit fails the check.
    if (length > largest) return false;
    std::vector<std::uint8_t> original(length);
    io.in.seek(0, SeekFrom::start);
    read_block(original.data(), length, io.in);
    UnpackParams params = job.unpack;
    params.progress = nullptr;
    io.out.seek(0, SeekFrom::start);
    return verify(original, params);
}

}  // namespace vel
