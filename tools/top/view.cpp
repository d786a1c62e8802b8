#include "view.hpp"

#include <curses.h>
#include <term.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "cells.hpp"
#include "class_colours.hpp"

namespace pexor::top {

namespace {

constexpr int kPanelWidth = 30;     // the class table, right of the scene
constexpr int kPanelMinCols = 70;   // narrower terminals show the scene alone
constexpr int kMinLines = 8, kMinCols = 30;
constexpr int kNameCells = 17;      // a class name's column in the table
bool have_colours = false;

// Pair i + 1 is colour i of the shared table.
attr_t class_attr(int32_t det_class) {
    if (!have_colours || det_class < 0)
        return A_NORMAL;
    return COLOR_PAIR(1 + det_class % common::kNumClassColours);
}

std::string seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, s < 100 ? "%.1f s" : "%.0f s", s);
    return text;
}

double since(Clock::time_point then, Clock::time_point now) {
    return std::chrono::duration<double>(now - then).count();
}

// The cells inside the scene's border: the normalized frame, -1 at the left
// and bottom, +1 at the right and top, spread over the whole area.
struct Area {
    int x0, y0, width, height;
    int column(float x) const { return x0 + static_cast<int>(std::lround((x + 1.0) / 2.0 * (width - 1))); }
    int row(float y) const { return y0 + static_cast<int>(std::lround((1.0 - y) / 2.0 * (height - 1))); }
};

void outline(int y0, int x0, int y1, int x1) {
    mvhline(y0, x0, '-', x1 - x0 + 1);
    mvhline(y1, x0, '-', x1 - x0 + 1);
    mvvline(y0, x0, '|', y1 - y0 + 1);
    mvvline(y0, x1, '|', y1 - y0 + 1);
    mvaddch(y0, x0, '+');
    mvaddch(y0, x1, '+');
    mvaddch(y1, x0, '+');
    mvaddch(y1, x1, '+');
}

// A box whose edges are not numbers is left out; one reaching beyond the
// frame is drawn cut at its border.
void draw_box(const Area &area, const capture::Detection &box) {
    const float edges[] = {box.left, box.top, box.right, box.bottom};
    for (float e : edges)
        if (std::isnan(e))
            return;
    auto clamp = [](float v) { return std::clamp(v, -1.0f, 1.0f); };
    int x0 = area.column(clamp(box.left)), x1 = area.column(clamp(box.right));
    int y0 = area.row(clamp(box.top)), y1 = area.row(clamp(box.bottom));
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    const attr_t attr = class_attr(box.det_class);
    attron(attr);
    outline(y0, x0, y1, x1);
    const int room = x1 - x0 - 1;
    if (room > 0) {
        std::string label = box.name;  // measured and cut as shown, escapes whole
        const std::string with_id = label + " #" + std::to_string(box.id);
        if (box.id >= 0 && cells(with_id) <= room)
            label = with_id;
        mvaddstr(y0, x0 + 1, fit(label, room, false).c_str());
    }
    attroff(attr);
}

struct ClassRow {
    int32_t det_class;
    std::string name;
    unsigned count = 0;
    double score_sum = 0;
};

void draw_table(const Snapshot &s, int y, int x, int bottom) {
    std::map<int32_t, ClassRow> rows;
    for (const Arrival &a : s.last_second)
        for (const capture::Detection &b : a.frame.detections) {
            ClassRow &r = rows.try_emplace(b.det_class, ClassRow{b.det_class, b.name}).first->second;
            r.count++;
            r.score_sum += b.score;
        }
    std::vector<ClassRow> sorted;
    for (auto &[id, row] : rows)
        sorted.push_back(row);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ClassRow &a, const ClassRow &b) { return a.count > b.count; });
    mvaddnstr(y, x, "class (last second)  n score", kPanelWidth - 1);
    mvaddnstr(y + 1, x, "---------------------------", kPanelWidth - 1);
    int line = y + 2;
    for (const ClassRow &r : sorted) {
        if (line > bottom)
            break;
        char figures[32];
        snprintf(figures, sizeof figures, " %4u %5.1f", r.count, r.score_sum / r.count);
        const std::string text = fit(r.name, kNameCells) + figures;
        attron(class_attr(r.det_class));
        mvaddstr(line++, x, fit(text, kPanelWidth - 1, false).c_str());
        attroff(class_attr(r.det_class));
    }
    if (sorted.empty())
        mvaddnstr(line, x, "(none)", kPanelWidth - 1);
}

std::string header_line(const Snapshot &s, Clock::time_point now) {
    std::string h = "service ";
    h += s.runner.have_version ? std::to_string(s.runner.major) + "." + std::to_string(s.runner.minor) : "?";
    h += "  channel " + std::to_string(s.channel);
    const auto frames = s.last_second.size();
    unsigned detections = 0;
    for (const Arrival &a : s.last_second)
        detections += a.frame.detections.size();
    char figures[96];
    snprintf(figures, sizeof figures, "  %zu fps  ", frames);
    h += figures;
    if (frames > 0) {
        snprintf(figures, sizeof figures, "%.1f det/frame", static_cast<double>(detections) / frames);
        h += figures;
    } else {
        h += "- det/frame";
    }
    if (s.latest)
        h += "  last frame " + seconds(since(s.latest->at, now)) + " ago";
    else
        h += "  no frame yet";
    h += "  subscription " + std::to_string(s.runner.subscriptions);
    return h;
}

std::string state_line(const Snapshot &s, const ViewState &v, Clock::time_point now) {
    std::string line;
    switch (s.runner.phase) {
    case common::RunnerPhase::kSubscribed:
        line = std::string("streaming, empty hits ") + (s.runner.empty_hits ? "on" : "off");
        break;
    case common::RunnerPhase::kWaitingForService:
    case common::RunnerPhase::kPaused:
        line = s.runner.why.empty() ? "waiting for the service" : s.runner.why + "; waiting for the service";
        break;
    case common::RunnerPhase::kEnding:
    case common::RunnerPhase::kFinished:
        line = "ending the subscription";
        break;
    }
    if (s.runner.retry_at)
        line += " (next try in " + seconds(std::max(0.0, -since(*s.runner.retry_at, now))) + ")";
    if (v.paused)
        line += "  [paused]";
    return line + "   q quit  p pause  e empty hits";
}

}  // namespace

void init_colours() {
    // NO_COLOR set to anything but the empty string asks every program for
    // no colours (https://no-color.org); bold and dim are not colours.
    const char *no_colour = getenv("NO_COLOR");
    if ((no_colour && *no_colour) || !has_colors() || start_color() == ERR)
        return;
    use_default_colors();
    for (int i = 0; i < common::kNumClassColours; i++) {
        const common::ClassColour &c = common::kClassColours[i];
        const int colour = COLORS >= 256 ? common::cube_colour(c.rgb) : c.basic;
        init_pair(static_cast<short>(i + 1), static_cast<short>(colour), -1);
    }
    have_colours = true;
}

void draw(const Snapshot &s, const ViewState &v, Clock::time_point now) {
    erase();
    if (LINES < kMinLines || COLS < kMinCols) {
        mvaddnstr(0, 0, "pexor-top: terminal too small", COLS);
        refresh();
        return;
    }
    attron(A_BOLD);
    mvaddnstr(0, 0, header_line(s, now).c_str(), COLS);
    attroff(A_BOLD);
    mvaddnstr(1, 0, state_line(s, v, now).c_str(), COLS);

    const bool panel = COLS >= kPanelMinCols;
    const int scene_cols = panel ? COLS - kPanelWidth : COLS;
    const int top = 2, bottom = LINES - 2;
    outline(top, 0, bottom, scene_cols - 1);
    const Area area{1, top + 1, scene_cols - 2, bottom - top - 1};
    const std::optional<Arrival> &frame = v.paused ? v.frozen : s.latest;
    if (frame)
        for (const capture::Detection &box : frame->frame.detections)
            draw_box(area, box);
    if (panel)
        draw_table(s, top, scene_cols + 1, bottom);
    attron(A_DIM);
    mvaddstr(LINES - 1, 0, fit(v.library_line, COLS, false).c_str());
    attroff(A_DIM);
    refresh();
}

bool can_address_cursor(int fd) {
    int error = 0;
    if (setupterm(nullptr, fd, &error) != OK)
        return error != 1;  // 1: a hardcopy terminal; a type terminfo does not know is newterm()'s to refuse
    const char *cup = tigetstr("cup");
    const bool can = cup != nullptr && cup != reinterpret_cast<char *>(-1);
    del_curterm(cur_term);
    return can;
}

}  // namespace pexor::top
