// Drawing pexor-top's screen from a snapshot of the session.
#pragma once

#include <string>

#include "session.hpp"

namespace pexor::top {

struct ViewState {
    bool paused = false;
    std::optional<Arrival> frozen;  // the picture while paused
    std::string library_line;       // the library's last line, shown at the bottom
};

// Colours, if the terminal has them; call once after the screen is set up.
void init_colours();
void draw(const Snapshot &snapshot, const ViewState &view, Clock::time_point now);

}  // namespace pexor::top
