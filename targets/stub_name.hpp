// How the library names its stubs: the type's prefix, the method digit, K
// for a keyed stream and V for a program that checks itself, as in
// "EXE_1KV.BIN".
#pragma once

#include <cstdint>
#include <string>

#include "io/command_and_type.hpp"

namespace vel {

// Lynx files are never keyed and never check their CRCs as they unpack: the
// key and the self-verifying option are cleared for them whatever was asked.
inline bool type_takes_key_and_verify(std::uint16_t file_type) { return file_type != TYPE_LYNX; }

// The prefix of a file type's stubs ("AM", "MC68", "EXE", "ST"); empty for
// the types without one (data and Lynx files). PC programs that are COM
// files take the "COM" stubs instead.
const char* stub_prefix(std::uint16_t file_type);

// The stub's name: prefix, '_', the method digit (none unless 1 or 2), K when
// keyed, V when verifying, ".BIN".
std::string stub_name(const std::string& prefix, int method, bool keyed, bool verifying);

}  // namespace vel
