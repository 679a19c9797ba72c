// Fatal errors end the run. Library code raises them by throwing FatalError;
// the entry point catches it, cleans up the work temporaries, prints the
// message on standard error and ends with exit code 1. RunEnd ends the run
// early with a given exit code (the usage text ends it with 0). Notices,
// which neither end the run nor belong to a file's line, go to standard
// error too.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vel {

enum ErrorCode : int {
    ERR_OK = 0,
    ERR_BAD_COMMAND = 1,
    ERR_BAD_OPTION = 2,
    ERR_BAD_FILE_TYPE = 3,
    ERR_BAD_KEY = 4,
    ERR_BAD_METHOD = 5,
    ERR_NO_MEMORY = 6,
    ERR_CANT_OPEN = 7,
    ERR_CANT_READ = 8,
    ERR_CANT_WRITE = 9,
    ERR_CANT_RENAME = 10,
    ERR_NOT_ARCHIVE = 11,
    ERR_CORRUPT_ARCHIVE = 12,
    ERR_DIRECTORY_CRC = 13,
    ERR_CANT_MAKE_DIR = 14,
    // Not a user error: the program met a state its own code should never reach.
    ERR_INTERNAL = 15,
};

// The message printed for an error code ("Bad Command", "Can't Read", ...).
const char* error_message(int code);

struct FatalError : std::runtime_error {
    FatalError(int code_, std::string name_)
        : std::runtime_error(error_message(code_)), code(code_), name(std::move(name_)) {}
    int code;
    std::string name;
};

struct RunEnd {
    int exit_code;
};

// Never returns: throws FatalError.
[[noreturn]] void fatal_error(int code, std::string_view name = {});

// Writes a notice ("Can't Find: X.C", ending in a line break) to standard
// error, after what standard output holds so far, so that the two keep
// their order when they go to one place.
void print_notice(std::string_view text);

}  // namespace vel
