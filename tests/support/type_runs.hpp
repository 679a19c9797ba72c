// Packing and unpacking one file of an executable type in memory, through
// the type's own handlers, as the pack and unpack commands do for a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vel::test {

using Bytes = std::vector<std::uint8_t>;

// The run settings of "p -f<type> -m<method> [-k<key>] [-v]" with the
// library's stub of that prefix ("AM", "ST", "MC68", ...) taken.
void set_type_pack_run(std::uint16_t file_type, const std::string& stub_prefix, int method, std::uint16_t key,
                       bool verify);

struct TypePacked {
    int status = -1;
    Bytes file;
    bool checked = false;  // the type's check passed (run when packing succeeded)
    std::string screen;    // what packing printed
};

// Packs input with the run settings in force.
TypePacked pack_as_type(std::uint16_t file_type, const Bytes& input);

// Unpacks a packed file of the type; the run settings are left as they were.
Bytes unpack_as_type(std::uint16_t file_type, const Bytes& packed, int* status);

}  // namespace vel::test
