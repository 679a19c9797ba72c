#include "targets/stub_name.hpp"

#include <iterator>

namespace vel {

namespace {
// By file type, in the order of the type letters "ADLMPS".
constexpr const char* kStubPrefix[] = {"AM", "", "", "MC68", "EXE", "ST"};
}  // namespace

std::string stub_name_start(std::uint16_t file_type) {
    const char* prefix = file_type < std::size(kStubPrefix) ? kStubPrefix[file_type] : "";
    return std::string(prefix) + "_";
}

std::string stub_name_variant(int method, std::uint16_t key, bool self_verify) {
    std::string v;
    if (method == 1 || method == 2) v += static_cast<char>('0' + method);
    if (key != 0) v += "K";
    if (self_verify) v += "V";
    return v + ".BIN";
}

}  // namespace vel
