// Which stub a packed program of a type gets: the name of its record in the
// stub library, the type's beginning followed by the options' variant.
#pragma once

#include <cstdint>
#include <string>

#include "io/command_and_type.hpp"

namespace vel {

// Lynx files are never keyed and never check their CRCs as they unpack: the
// key and the self-verifying option are cleared for them whatever was asked.
inline bool type_takes_key_and_verify(std::uint16_t file_type) { return file_type != TYPE_LYNX; }

// The type's stub prefix and "_": "AM_", "MC68_", "EXE_", "ST_"; "_" for the
// types without a stub (DATA, LYNX).
std::string stub_name_start(std::uint16_t file_type);

// What the options add: the method digit (none for method 0), "K" for a key,
// "V" for the self-verifying stub, then ".BIN".
std::string stub_name_variant(int method, std::uint16_t key, bool self_verify);

// The whole name: "AM_2KV.BIN" for an Amiga program packed with method 2, a
// key and the self-verifying stub; "EXE_1.BIN" for a PC program with neither
// (the PC packers swap the prefix for "COM" to suit the file).
inline std::string stub_name_for(std::uint16_t file_type, int method, std::uint16_t key, bool self_verify) {
    return stub_name_start(file_type) + stub_name_variant(method, key, self_verify);
}

}  // namespace vel
