// Which stub a packed program of a type gets: the name of its record in the
// stub library, from the type's prefix and the options that change the stub.
#pragma once

#include <cstdint>
#include <string>

#include "io/command_and_type.hpp"

namespace vel {

// Lynx files are never keyed and never check their CRCs as they unpack: the
// key and the self-verifying option are cleared for them whatever was asked.
inline bool type_takes_key_and_verify(std::uint16_t file_type) { return file_type != TYPE_LYNX; }

// "<prefix>_<method><K><V>.BIN": "AM_2KV.BIN" for an Amiga program packed with
// method 2, a key and the self-verifying stub; "EXE_1.BIN" for a PC program
// with neither (the PC packers swap the prefix for "COM" to suit the file).
// Empty for the types without a stub (DATA, LYNX).
std::string stub_name_for(std::uint16_t file_type, int method, std::uint16_t key, bool self_verify);

}  // namespace vel
