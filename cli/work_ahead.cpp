#include "cli/work_ahead.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vel {

unsigned worker_count(const char* env, unsigned processors) {
    if (env && *env) {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(env, &end, 10);
        // A whole number, digits only; larger than any sensible count is not one.
        if (std::isdigit(static_cast<unsigned char>(*env)) && *end == '\0' && errno == 0 && n <= 256)
            return n <= 1 ? 0 : static_cast<unsigned>(n);
    }
    const unsigned n = processors < 8 ? processors : 8;
    return n <= 1 ? 0 : n;
}

}  // namespace vel
