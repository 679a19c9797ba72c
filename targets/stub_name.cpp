#include "targets/stub_name.hpp"

#include "io/command_and_type.hpp"

namespace vel {

namespace {
// By file type, in the order of the type letters "ADLMPS".
constexpr const char* kStubPrefix[] = {"AM", "", "", "MC68", "EXE", "ST"};
}  // namespace

std::string stub_name_for(std::uint16_t file_type, int method, std::uint16_t key, bool self_verify) {
    if (file_type >= std::size(kStubPrefix) || *kStubPrefix[file_type] == '\0') return {};
    std::string name = std::string(kStubPrefix[file_type]) + "_";
    if (method == 1 || method == 2) name += static_cast<char>('0' + method);
    if (key != 0) name += "K";
    if (self_verify) name += "V";
    return name + ".BIN";
}

}  // namespace vel
