#include "cli/progress_figure.hpp"

#include <cstdio>

namespace vel {

void ProgressFigure::begin(std::uint32_t) {
    std::fputs("   ", stdout);
    std::fflush(stdout);
}

void ProgressFigure::advance(std::uint32_t done, std::uint32_t total) {
    // Wide enough that the figure stays within 0 to 99 for any region.
    const unsigned figure = static_cast<unsigned>(std::uint64_t{99} * done / total);
    std::printf("\b\b\b%2u%%", figure);
    std::fflush(stdout);
}

void ProgressFigure::end() {
    std::fputs("\b\b\b", stdout);
    std::fflush(stdout);
}

ProgressFigure& progress_figure() {
    static ProgressFigure figure;
    return figure;
}

}  // namespace vel
