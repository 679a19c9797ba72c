// The progress figure drawn on a terminal while a block is packed or
// unpacked: three spaces held open, then "\b\b\b" and 99 * done / total with
// a percent sign at every step, and three backspaces at the end so that the
// file line goes on where the figure stood.
#pragma once

#include "codec/progress.hpp"

namespace vel {

class ProgressFigure final : public Progress {
public:
    void begin(std::uint32_t total) override;
    void advance(std::uint32_t done, std::uint32_t total) override;
    void end() override;
};

// The one figure of the run (standard output is one terminal).
ProgressFigure& progress_figure();

}  // namespace vel
