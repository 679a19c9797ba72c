// The progress calls of work done on a worker thread, kept so that the run
// can make them at the work's turn, on its own thread where the figure is
// drawn, in the same order: the output is then the serial run's.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/progress.hpp"

namespace vel {

class ProgressLog final : public Progress {
public:
    void begin(std::uint32_t total) override { events_.push_back({Kind::begin, 0, total}); }
    void advance(std::uint32_t done, std::uint32_t total) override { events_.push_back({Kind::advance, done, total}); }
    void end() override { events_.push_back({Kind::end, 0, 0}); }
    bool empty() const { return events_.empty(); }

    void replay(Progress& to) const {
        for (const Event& e : events_) {
            switch (e.kind) {
                case Kind::begin: to.begin(e.total); break;
                case Kind::advance: to.advance(e.done, e.total); break;
                case Kind::end: to.end(); break;
            }
        }
    }

private:
    enum class Kind : std::uint8_t { begin, advance, end };
    struct Event {
        Kind kind;
        std::uint32_t done;
        std::uint32_t total;
    };
    std::vector<Event> events_;
};

}  // namespace vel
