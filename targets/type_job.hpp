// What the packer, unpacker and checker of an executable type are given (the
// streams of one file and a job) and what they give back: no handler reads
// anything else, so that any number of files can be worked on at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec_params.hpp"
#include "codec/packed_format.hpp"
#include "io/stream.hpp"
#include "targets/stub_library.hpp"

namespace vel {

// The streams of one file. Packing and unpacking read in from its start and
// write out from its start, with work as the packer's item stream (packing
// only). A check reads the original from in and the packed file from out.
struct TypeStreams {
    Stream& in;
    Stream& out;
    Stream* work = nullptr;
};

struct TypeJob {
    PackParams pack;      // packing: its method, key and best packing also pick the stub
    UnpackParams unpack;  // unpacking and checking
    bool self_verify = false;       // the V stubs, which check the program before starting it
    std::uint32_t exec_offset = 0;  // raw 68000: where the stub goes on in the unpacked code
    bool show_listing = false;      // Amiga: the line of every hunk, on a terminal
    // A stub the caller holds: a packer whose stubs have its prefix puts it
    // in front instead of the library's, and unpacking knows it beside the
    // library's stubs.
    Stub stub;
};

struct TypeResult {
    Status status = ST_OK;
    std::uint32_t unpacked_length = 0;
    std::uint32_t packed_length = 0;
    std::optional<int> method;  // unpacking: the method of the last block unpacked, when one was
    std::string stub_name;      // packing: the stub put in front; empty when none
    std::uint32_t stub_length = 0;
};

// The stub a packer of the prefix's stubs ("EXE", "AM") puts in front:
// job.stub when it is one of them, else the library's stub of the prefix
// and the job's method, key and self_verify.
Stub job_stub(const TypeJob& job, const char* prefix);

// The job's own stub when it holds one, for the unpackers' recognition.
inline const Stub* run_stub(const TypeJob& job) { return job.stub ? &job.stub : nullptr; }

// A packer's result: the status, the lengths of both streams and the stub.
TypeResult pack_result(int status, const TypeStreams& io, const Stub* stub);
// An unpacker's result: the status, the lengths of both streams and the
// method of the last block unpacked.
TypeResult unpack_result(int status, const TypeStreams& io, std::optional<int> method);

// Unpacks a file that is one stub and the block behind it: "NOT AN QZV
// PACKED FILE" unless layout (which leaves the stream at the block) finds it
// as the packer writes it; else the block's status and method.
using StubLayout = bool (*)(Stream& in, const Stub* run_stub);
TypeResult unpack_block_behind_stub(const TypeStreams& io, const TypeJob& job, StubLayout layout);

// The check every type makes of a packed output: the output flushed and the
// original (at most largest bytes) read whole, verify is given it and the
// job's unpacking parameters without a progress figure, the packed stream
// at its start.
using CheckVerify = std::function<bool(const std::vector<std::uint8_t>& original, const UnpackParams& params)>;
bool check_output(const TypeStreams& io, const TypeJob& job, const CheckVerify& verify,
                  std::uint32_t largest = 0xFFFFFFFFu);

}  // namespace vel
