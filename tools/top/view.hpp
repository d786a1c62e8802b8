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

// Whether the terminal type of TERM can put the cursor anywhere, as the
// view needs (a dumb terminal cannot); for the terminal on `fd`, before
// curses starts.
bool can_address_cursor(int fd);

// Colours, if the terminal has them and NO_COLOR does not refuse them; call once after the screen is set up.
void init_colours();
void draw(const Snapshot &snapshot, const ViewState &view, Clock::time_point now);

}  // namespace pexor::top
