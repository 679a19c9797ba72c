#include "targets/stub_name.hpp"

#include "io/command_and_type.hpp"

namespace vel {

const char* stub_prefix(std::uint16_t file_type) {
    switch (file_type) {
        case TYPE_AMIGA: return "AM";
        case TYPE_68000: return "MC68";
        case TYPE_PC: return "EXE";
        case TYPE_ST: return "ST";
        default: return "";
    }
}

std::string stub_name(const std::string& prefix, int method, bool keyed, bool verifying) {
    std::string name = prefix + "_";
    if (method == 1 || method == 2) name += static_cast<char>('0' + method);
    if (keyed) name += "K";
    if (verifying) name += "V";
    return name + ".BIN";
}

}  // namespace vel
