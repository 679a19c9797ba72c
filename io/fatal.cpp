/*
 * Turns error codes into message texts, raises them as exceptions and writes notices to standard
 * error in order with standard output; the message table is indexed by code, so its order must
 * follow ErrorCode.
 */
#include "io/fatal.hpp"

#include <cstdio>

namespace vel {

const char* error_message(int code) {
    static const char* const messages[] = {
        "OK",
        "Bad Command",
        "Bad Option",
        "Bad File Type",
        "Bad Key",
        "Bad Method",
        "Insufficient Memory",
        "Can't Open",
        "Can't Read",
        "Can't Write",
        "Can't Rename",
        "Not an QZV Archive",
        "Corrupt Archive",
        "Directory CRC Error",
        "Can't Make Dir",
        "Internal Error",
    };
    // Codes 0 to 15 index the table; -1 or 16 falls back here.
    if (code < 0 || code >= static_cast<int>(sizeof messages / sizeof messages[0])) return "Internal Error";
    return messages[code];
}

void fatal_error(int code, std::string_view name) { throw FatalError(code, std::string(name)); }

void print_notice(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vel
