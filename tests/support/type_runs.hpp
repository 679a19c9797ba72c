// Packing and unpacking one file of an executable type in memory, through
// the type's own handlers, as the pack and unpack commands do for a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/command_and_type.hpp"
#include "targets/type_job.hpp"

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

// A file type and the job its handlers are given.
struct TypeRun {
    std::uint16_t file_type = 0;
    std::string prefix;  // of the type's stubs: "AM", "ST", "MC68", "EXE"
    TypeJob job;

    // The stub the packer puts in front (of another prefix when given: "COM").
    Stub stub(const char* other_prefix = nullptr) const;
    // Its name, with " best" for best packing: for the tests' messages.
    std::string name() const;
};

// The job of "p -f<type> -m<method> [-k<key>] [-v]": the method's window and
// longest match, the key stored in the stream, the library's stubs.
TypeRun type_pack_run(std::uint16_t file_type, const std::string& stub_prefix, int method, std::uint16_t key,
                      bool verify);

struct TypePacked {
    int status = -1;
    Bytes file;
    bool checked = false;  // the type's check passed (run when packing succeeded)
    std::string screen;    // what packing printed
    std::string stub_name;  // the stub the packer put in front
};

// Packs input as the run says.
TypePacked pack_as_type(const TypeRun& run, const Bytes& input);

// Unpacks a packed file of the type with the run's key, as "u" does.
Bytes unpack_as_type(const TypeRun& run, const Bytes& packed, int* status);

}  // namespace vel::test
