/*
 * Points descriptor 1 at a temporary file while body runs, then restores it and returns what was
 * written, including output that bypasses stdio.
 */
#include "capture_stdout.hpp"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace vel::test {

std::string capture_stdout(const std::function<void()>& body) {
    std::fflush(stdout);
    std::FILE* tmp = std::tmpfile();
    if (!tmp) throw std::runtime_error("tmpfile");
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    try {
        body();
    } catch (...) {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::fclose(tmp);
        throw;
    }
    // Text still buffered by stdio must reach the file before descriptor 1 is restored.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

}  // namespace vel::test
