#include "view.hpp"

#include <curses.h>
#include <term.h>
// term.h names its capabilities as macros; `lines` here is the zones
// file's.
#undef lines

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
// A table row is 17 cells of name plus 11 of figures (" %4u %5.1f"), 28 in all, which fits the 29
// cells left beside the scene. Widen one only with the others in mind.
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
    // The scale is width - 1, so that +1 lands on the last inner cell and not on the border. With
    // x0 = 1 and width = 48, x = 0 gives 1 + lround(23.5) = 25.
    int column(float x) const { return x0 + static_cast<int>(std::lround((x + 1.0) / 2.0 * (width - 1))); }
    // Screen rows grow downwards while y grows upwards, hence 1 - y: y = +1 is the first inner
    // row.
    int row(float y) const { return y0 + static_cast<int>(std::lround((1.0 - y) / 2.0 * (height - 1))); }
};

void outline(int y0, int x0, int y1, int x1) {
    mvhline(y0, x0, '-', x1 - x0 + 1);
    mvhline(y1, x0, '-', x1 - x0 + 1);
    mvvline(y0, x0, '|', y1 - y0 + 1);
    mvvline(y0, x1, '|', y1 - y0 + 1);
    // The corners go last because the lines above run through them.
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

// The rows after the class table's; returns the next free row.
int draw_table(const Snapshot &s, int y, int x, int bottom) {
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
    if (sorted.empty() && line <= bottom)
        mvaddnstr(line++, x, "(none)", kPanelWidth - 1);
    return line;
}

// A straight run of `mark` from one point of the frame to another, cell by
// cell; points outside the frame are drawn cut at its border.
void draw_segment(const Area &area, events::Point from, events::Point to, chtype mark) {
    auto clamp = [](double v) { return static_cast<float>(std::clamp(v, -1.0, 1.0)); };
    const int x0 = area.column(clamp(from.x)), y0 = area.row(clamp(from.y));
    const int x1 = area.column(clamp(to.x)), y1 = area.row(clamp(to.y));
    const int steps = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
    for (int i = 0; i <= steps; i++)
        mvaddch(y0 + static_cast<int>(std::lround(static_cast<double>(y1 - y0) * i / steps)),
                x0 + static_cast<int>(std::lround(static_cast<double>(x1 - x0) * i / steps)), mark);
}

// Each zone's outline in dots with its name at its highest point; each
// line in '=' with an arrow beside its middle pointing the way an `in`
// crossing goes (from its right-hand side to its left, looking from `from`
// to `to`), and "in" after it.
void draw_zones(const Area &area, const events::Config &config) {
    attron(A_DIM);
    for (const events::Zone &zone : config.zones)
        for (std::size_t i = 0; i < zone.points.size(); i++)
            draw_segment(area, zone.points[i], zone.points[(i + 1) % zone.points.size()], '.');
    attroff(A_DIM);
    attron(A_BOLD);
    for (const events::Line &line : config.lines) {
        draw_segment(area, line.from, line.to, '=');
        // The left-hand normal, in the frame's coordinates (y upwards).
        const double dx = line.to.x - line.from.x, dy = line.to.y - line.from.y;
        const double nx = -dy, ny = dx;
        const auto mid_x = static_cast<float>(std::clamp((line.from.x + line.to.x) / 2, -1.0, 1.0));
        const auto mid_y = static_cast<float>(std::clamp((line.from.y + line.to.y) / 2, -1.0, 1.0));
        int column = area.column(mid_x), row = area.row(mid_y);
        chtype arrow;
        if (std::abs(nx) >= std::abs(ny)) {
            arrow = nx < 0 ? '<' : '>';
            column += nx < 0 ? -1 : 1;
        } else {
            arrow = ny > 0 ? '^' : 'v';
            row += ny > 0 ? -1 : 1;
        }
        if (row < area.y0 || row >= area.y0 + area.height || column < area.x0 || column >= area.x0 + area.width)
            continue;
        mvaddch(row, column, arrow);
        if (arrow == '<' && column - 2 >= area.x0)
            mvaddstr(row, column - 2, "in");
        else if (arrow != '<' && column + 2 < area.x0 + area.width)
            mvaddstr(row, column + 1, "in");
    }
    attroff(A_BOLD);
    // The names last, over the outlines and lines they start on: at the
    // zone's highest point (the leftmost of those).
    for (const events::Zone &zone : config.zones) {
        const auto &p = zone.points;
        if (p.empty())
            continue;
        const auto top = std::max_element(p.begin(), p.end(), [](const auto &a, const auto &b) {
            return a.y < b.y || (a.y == b.y && a.x > b.x);
        });
        const int column = area.column(static_cast<float>(std::clamp(top->x, -1.0, 1.0)));
        const int room = area.x0 + area.width - column;
        if (room > 0)
            mvaddstr(area.row(static_cast<float>(std::clamp(top->y, -1.0, 1.0))), column,
                     fit(zone.name, room, false).c_str());
    }
}

// Below the class table: each zone's occupancy, all and by class, and each
// line's counts in and out, all and by class, as far as there is room.
void draw_zones_panel(const ZonesNow &z, int y, int x, int bottom) {
    const int width = kPanelWidth - 1;
    char figures[48];
    auto row = [&](const std::string &text) {
        if (y <= bottom)
            mvaddstr(y++, x, fit(text, width, false).c_str());
    };
    y++;
    row("zone (now)              n");
    for (std::size_t i = 0; i < z.config->zones.size(); i++) {
        snprintf(figures, sizeof figures, " %5llu", static_cast<unsigned long long>(z.totals[i]));
        row(fit(z.config->zones[i].name, 22) + figures);
        for (const events::ClassCount &count : z.occupancy[i]) {
            snprintf(figures, sizeof figures, " %5llu", static_cast<unsigned long long>(count.count));
            row("  " + fit(count.name, 20) + figures);
        }
    }
    if (z.config->lines.empty())
        return;
    row("line (so far)     in   out");
    for (std::size_t i = 0; i < z.config->lines.size(); i++) {
        unsigned long long in = 0, out = 0;
        for (const events::LineCount &count : z.crossings[i]) {
            in += count.in;
            out += count.out;
        }
        snprintf(figures, sizeof figures, " %5llu %5llu", in, out);
        row(fit(z.config->lines[i].name, 16) + figures);
        for (const events::LineCount &count : z.crossings[i]) {
            snprintf(figures, sizeof figures, " %5llu %5llu", static_cast<unsigned long long>(count.in),
                     static_cast<unsigned long long>(count.out));
            row("  " + fit(count.name, 14) + figures);
        }
    }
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
    if (s.zones.config)
        draw_zones(area, *s.zones.config);
    const std::optional<Arrival> &frame = v.paused ? v.frozen : s.latest;
    if (frame)
        for (const capture::Detection &box : frame->frame.detections)
            draw_box(area, box);
    if (panel) {
        const int next = draw_table(s, top, scene_cols + 1, bottom);
        if (s.zones.config)
            draw_zones_panel(s.zones, next, scene_cols + 1, bottom);
    }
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
