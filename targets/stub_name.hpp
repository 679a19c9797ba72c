// How the library names its stubs: the type's prefix, the method digit, K
// for a keyed stream and V for a program that checks itself, as in
// "EXE_1KV.BIN".
#pragma once

#include <cstdint>
#include <string>

namespace vel {

// The prefix of a file type's stubs ("AM", "MC68", "EXE", "ST"); empty for
// the types without one (data and Lynx files). PC programs that are COM
// files take the "COM" stubs instead.
const char* stub_prefix(std::uint16_t file_type);

// The stub's name: prefix, '_', the method digit (none unless 1 or 2), K when
// keyed, V when verifying, ".BIN".
std::string stub_name(const std::string& prefix, int method, bool keyed, bool verifying);

}  // namespace vel
