#include "io/printable_name.hpp"

#include <cstdint>

namespace vel {

namespace {

// The length of the valid UTF-8 character of two or more bytes at the start
// of the text, or 0 (overlong forms, surrogates and values past U+10FFFF are
// not valid).
std::size_t utf8_length(std::string_view t) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(t[i]); };
    auto cont = [&](std::size_t i) { return i < t.size() && (byte(i) & 0xC0) == 0x80; };
    std::uint8_t b = byte(0);
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (b == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (b == 0xF4 && byte(1) >= 0x90) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

void put_escaped(std::string& out, std::uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
}

}  // namespace

std::string printable_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        auto b = static_cast<std::uint8_t>(name[i]);
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(name[i++]);
            continue;
        }
        std::size_t n = b >= 0x80 ? utf8_length(name.substr(i)) : 0;
        // U+0080..U+009F, the C1 controls, are written C2 80..C2 9F.
        bool c1 = n == 2 && b == 0xC2 && static_cast<std::uint8_t>(name[i + 1]) < 0xA0;
        if (n == 0 || c1) {
            put_escaped(out, b);
            if (c1) put_escaped(out, static_cast<std::uint8_t>(name[i + 1]));
            i += c1 ? 2 : 1;
            continue;
        }
        out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace vel
