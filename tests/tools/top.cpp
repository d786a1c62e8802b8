// pexor-top in a real terminal (a tmux pane on a private tmux server) against
// the service stand-in: in-process where the test times the frames itself,
// pexor-sim where the service has to go away and come back.
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <cctype>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <thread>

#include "pexor_service/service.hpp"
#include "cases.hpp"
#include "files.hpp"
#include "io.hpp"
#include "paths.hpp"
#include "pexor_bus.hpp"
#include "scene.hpp"
#include "sim.hpp"
#include "subprocess.hpp"
#include "zones_captures.hpp"

namespace pexor::test::top {
namespace {

using pexor::test::PrintTo;
using standin::Service;

std::string shell_quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool have_tmux() {
    Subprocess probe({{"tmux", "-V"}});
    const ProcessResult r = probe.wait(10s);
    return r.exited && r.exit_status == 0;
}

using Screen = std::vector<std::string>;

// A private tmux server with one pane running pexor-top; the pane's shell
// writes the program's exit status to a file when it ends.
class Pane {
public:
    // `environment`: NAME=value settings for pexor-top alone.
    Pane(const TempDir &dir, std::vector<std::string> args, int cols = 100, int rows = 30,
         const std::vector<std::string> &environment = {})
        : socket_(dir.file("tmux")), status_(dir.file("status")) {
        std::string command;
        if (!environment.empty()) {
            command = "env";
            for (const auto &setting : environment)
                command += " " + shell_quoted(setting);
            command += " ";
        }
#ifdef PEXOR_TEST_EMULATOR
        command += shell_quoted(PEXOR_TEST_EMULATOR) + " -0 pexor-top ";
#endif
        command += shell_quoted(top_path());
        for (const auto &a : args)
            command += " " + shell_quoted(a);
        command += " 2>" + shell_quoted(dir.file("top-stderr")) + "; echo $? >" + shell_quoted(status_ + ".new") + " && mv " +
                   shell_quoted(status_ + ".new") + " " + shell_quoted(status_);
        started_ = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), "-s", "top",
                         command});
    }
    ~Pane() { tmux({"kill-server"}); }
    Pane(const Pane &) = delete;
    Pane &operator=(const Pane &) = delete;

    bool started() const { return started_; }

    // pexor-top's process: the child of the pane's shell (under qemu-user,
    // the emulator running it).
    pid_t program_pid() {
        std::vector<std::string> argv = {"tmux", "-S", socket_, "display-message", "-p", "-t", "top", "#{pane_pid}"};
        Subprocess p({argv, {{"TMUX", ""}}});
        const ProcessResult r = p.wait(10s);
        if (!r.exited || r.exit_status != 0 || r.out.empty())
            return -1;
        const std::string shell = std::to_string(std::stol(r.out));
        std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
        pid_t pid = -1;
        children >> pid;
        return pid;
    }

    // With `escapes`, the lines keep their colours as SGR sequences.
    Screen screen(bool escapes = false) {
        std::vector<std::string> argv = {"tmux", "-S", socket_, "capture-pane", "-p", "-t", "top"};
        if (escapes)
            argv.push_back("-e");
        Subprocess capture({argv});
        const ProcessResult r = capture.wait(10s);
        Screen lines;
        std::stringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Polls the screen until `ready` holds; the last screen seen is kept for
    // the failure message.
    bool wait_for(const std::function<bool(const Screen &)> &ready, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            last_ = screen();
            if (ready(last_))
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(50ms);
        }
    }
    bool wait_for_text(const std::string &text, std::chrono::milliseconds timeout = 20s) {
        return wait_for([&](const Screen &s) { return contains(s, text); }, timeout);
    }
    const Screen &last_screen() const { return last_; }
    std::string last() const {
        std::string all;
        for (const auto &line : last_)
            all += line + "\n";
        return all;
    }

    void keys(const std::string &key) { tmux({"send-keys", "-t", "top", key}); }
    void resize(int cols, int rows) {
        tmux({"resize-window", "-t", "top", "-x", std::to_string(cols), "-y", std::to_string(rows)});
    }

    // The program's exit status once it has ended; none on timeout.
    std::optional<int> exit_status(std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = read_file(status_);
            if (!text.empty())
                return std::stoi(text);
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    static bool contains(const Screen &s, const std::string &text) {
        for (const auto &line : s)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    bool tmux(std::vector<std::string> args) {
        std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        // UTF-8 for the server and the programs it starts: names wider
        // than a cell are on the screen as they are.
        Subprocess p({argv, {{"TMUX", ""}, {"LC_ALL", "C.UTF-8"}}});
        const ProcessResult r = p.wait(10s);
        return r.exited && r.exit_status == 0;
    }

    std::string socket_, status_;
    bool started_ = false;
    Screen last_;
};

// The number just before `suffix`, as in "12 fps", or just after `prefix`,
// as in "last frame 3.1 s ago".
std::optional<double> number_before(const Screen &s, const std::string &suffix) {
    for (const auto &line : s) {
        const std::size_t at = line.find(suffix);
        if (at == std::string::npos)
            continue;
        std::size_t start = at;
        while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.'))
            start--;
        if (start < at)
            return std::stod(line.substr(start, at - start));
    }
    return std::nullopt;
}

std::optional<double> number_after(const Screen &s, const std::string &prefix) {
    for (const auto &line : s) {
        const std::size_t at = line.find(prefix);
        if (at != std::string::npos && at + prefix.size() < line.size() &&
            std::isdigit(static_cast<unsigned char>(line[at + prefix.size()])))
            return std::stod(line.substr(at + prefix.size()));
    }
    return std::nullopt;
}

// A class table row right of the scene's border: "| name   count  score".
struct TableRow {
    unsigned count;
    double score;
};
std::optional<TableRow> table_row(const Screen &s, const std::string &name) {
    for (const auto &line : s) {
        const std::size_t at = line.find("| " + name + " ");
        TableRow row{};
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at + 2 + name.size(), "%u %lf", &row.count, &row.score) == 2)
            return row;
    }
    return std::nullopt;
}

char cell(const Screen &s, int row, int col) {
    if (row < 0 || row >= static_cast<int>(s.size()) || col < 0 || col >= static_cast<int>(s[row].size()))
        return ' ';
    return s[row][col];
}

// The scene's border as drawn: its top-left corner is at row 2, column 0.
struct Scene {
    int bottom = -1, right = -1;  // row and column of the bottom-right corner
    int column(double x) const { return 1 + static_cast<int>(std::lround((x + 1) / 2 * (right - 2))); }
    int row(double y) const { return 3 + static_cast<int>(std::lround((1 - y) / 2 * (bottom - 4))); }
};

std::optional<Scene> find_scene(const Screen &s) {
    if (cell(s, 2, 0) != '+')
        return std::nullopt;
    Scene scene;
    for (int c = 1; c < static_cast<int>(s[2].size()) && scene.right < 0; c++)
        if (cell(s, 2, c) == '+' && cell(s, 3, c) == '|')
            scene.right = c;
    for (int r = static_cast<int>(s.size()) - 1; r > 2 && scene.bottom < 0; r--)
        if (cell(s, r, 0) == '+')
            scene.bottom = r;
    if (scene.right < 0 || scene.bottom < 0)
        return std::nullopt;
    return scene;
}

// The outline of a box whose edges lie inside the frame, at the cells the
// frame's mapping gives: -1..1 across the scene's inner cells, top +1.
::testing::AssertionResult box_at(const Screen &s, const Scene &scene, double left, double top, double right,
                                  double bottom, const std::string &label) {
    const int x0 = scene.column(left), x1 = scene.column(right), y0 = scene.row(top), y1 = scene.row(bottom);
    const std::pair<int, int> corners[] = {{y0, x0}, {y0, x1}, {y1, x0}, {y1, x1}};
    for (auto [r, c] : corners)
        if (cell(s, r, c) != '+')
            return ::testing::AssertionFailure() << "no corner at row " << r << " column " << c;
    if (cell(s, y1, (x0 + x1) / 2) != '-' || cell(s, (y0 + y1) / 2, x0) != '|' || cell(s, (y0 + y1) / 2, x1) != '|')
        return ::testing::AssertionFailure() << "no edges between the corners at rows " << y0 << "-" << y1
                                             << " columns " << x0 << "-" << x1;
    if (!label.empty() && s[y0].compare(x0 + 1, label.size(), label) != 0)
        return ::testing::AssertionFailure() << "no label '" << label << "' at row " << y0;
    return ::testing::AssertionSuccess();
}

// The in-process stand-in with the stream of its first subscription taken,
// so that the test writes the frames itself.
class TopAgainstService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tmux())
            GTEST_SKIP() << "tmux is not installed: pexor-top's screen cannot be read";
        service_.set_classes({{0, "person"}, {1, "bicycle"}, {2, "car"}});
        service_.set_version(4, 2);
        service_.set_next_session_id(11);
        ASSERT_TRUE(service_.start());
    }
    void TearDown() override {
        stop_writer();
        for (int fd : streams_)
            ::close(fd);
    }

    int stream(std::size_t index) {
        const int fd = service_.take_stream(index, 20s);
        if (fd >= 0)
            streams_.push_back(fd);
        return fd;
    }

    // Writes `scene` to `fd` every 100 ms until the test ends.
    void write_every_100ms(int fd, std::vector<Det> scene) {
        writer_ = std::thread([this, fd, scene] {
            for (uint64_t n = 1; !stop_.load(); n++) {
                if (!write_all(fd, framed_scene(n, scene)))
                    return;
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    void stop_writer() {
        stop_.store(true);
        if (writer_.joinable())
            writer_.join();
    }

    TempDir dir_;
    Service service_;
    std::vector<int> streams_;
    std::thread writer_;
    std::atomic<bool> stop_{false};
};

TEST_F(TopAgainstService, HeaderAndClassTableShowTheFiguresOfTheLastSecond) {
    Pane pane(dir_, {"-c", "3"});
    ASSERT_TRUE(pane.started());
    const int fd = stream(0);
    ASSERT_GE(fd, 0);
    write_every_100ms(fd, {{-0.5f, 0.5f, 0.f, 0.f, 1, 0, 80}, {0.f, 0.5f, 0.5f, 0.f, 2, 1, 60},
                           {0.f, 0.f, 0.5f, -0.5f, 3, 1, 40}});
    // A full second of frames at 10 per second: about ten, whatever the load.
    ASSERT_TRUE(pane.wait_for([](const Screen &s) {
        const auto fps = number_before(s, " fps  ");
        // The table's rows too: a capture may catch a redraw halfway.
        return fps && *fps >= 7 && Pane::contains(s, "3.0 det/frame") && table_row(s, "bicycle") &&
               table_row(s, "person");
    })) << pane.last();
    const Screen s = pane.last_screen();
    EXPECT_TRUE(Pane::contains(s, "service 4.2  channel 3  ")) << pane.last();
    EXPECT_TRUE(Pane::contains(s, "subscription 1")) << pane.last();
    const auto age = number_after(s, "last frame ");
    ASSERT_TRUE(age) << pane.last();
    EXPECT_LT(*age, 1.0);
    // Classes by count: bicycle twice per frame at a mean of 50, person once at 80.
    const auto bicycles = table_row(s, "bicycle");
    const auto persons = table_row(s, "person");
    ASSERT_TRUE(bicycles && persons) << pane.last();
    EXPECT_EQ(bicycles->score, 50.0);
    EXPECT_EQ(persons->score, 80.0);
    EXPECT_NEAR(bicycles->count, 2.0 * persons->count, 2) << pane.last();
    EXPECT_FALSE(table_row(s, "car")) << "a class not seen is listed:\n" << pane.last();
    EXPECT_EQ(service_.calls().size(), 3u);  // Version, ObjectClasses, SubscribeSocket
}

// The colour pexor-render draws a class in, read from the SVG it writes.
std::string sheet_colour(const TempDir &dir, int32_t det_class, const std::string &name) {
    const std::string capture = dir.file("colour-" + name + ".jsonl"), svg = dir.file("colour-" + name + ".svg");
    write_file(capture, "{\"timestamp\":1,\"detections\":[{\"id\":1,\"class\":" + std::to_string(det_class) +
                            ",\"name\":\"" + name +
                            "\",\"score\":50,\"left\":-0.5,\"top\":0.5,\"right\":0.5,\"bottom\":-0.5}]}\n");
    Subprocess render({{render_path(), capture, "-o", svg}});
    const ProcessResult r = render.wait(20s);
    EXPECT_TRUE(r.exited && r.exit_status == 0) << r.err;
    const std::string text = read_file(svg);
    const std::size_t label = text.find("\">" + name + " #1</text>");
    if (label == std::string::npos || label < 7)
        return "";
    return text.substr(label - 7, 7);
}

// Of a terminal's eight colours, the number (as in SGR 30 + n) nearest to "#rrggbb".
int nearest_basic_colour(const std::string &rgb) {
    const int r = std::stoi(rgb.substr(1, 2), nullptr, 16), g = std::stoi(rgb.substr(3, 2), nullptr, 16),
              b = std::stoi(rgb.substr(5, 2), nullptr, 16);
    static const int kBasic[][3] = {{205, 0, 0}, {0, 205, 0}, {205, 205, 0}, {0, 0, 238}, {205, 0, 205}, {0, 205, 205}};
    int best = 0;
    long best_distance = std::numeric_limits<long>::max();
    for (int i = 0; i < 6; i++) {
        const long d = (r - kBasic[i][0]) * (r - kBasic[i][0]) + (g - kBasic[i][1]) * (g - kBasic[i][1]) +
                       (b - kBasic[i][2]) * (b - kBasic[i][2]);
        if (d < best_distance) {
            best_distance = d;
            best = i + 1;
        }
    }
    return best;
}

// Of the xterm 256-colour cube, the entry nearest to "#rrggbb".
int nearest_cube_colour(const std::string &rgb) {
    int index = 16;
    for (int i = 0, weight = 36; i < 3; i++, weight /= 6) {
        const int v = std::stoi(rgb.substr(1 + 2 * i, 2), nullptr, 16);
        const int levels[] = {0, 95, 135, 175, 215, 255};
        int best = 0;
        for (int l = 1; l < 6; l++)
            if (std::abs(v - levels[l]) < std::abs(v - levels[best]))
                best = l;
        index += weight * best;
    }
    return index;
}

// The foreground colour in force where `text` starts on a line captured
// with its escapes: n for SGR 30 + n, N for 38;5;N; -1 if none.
int foreground_at(const Screen &escaped, const std::string &text) {
    for (const std::string &line : escaped) {
        const std::size_t at = line.find(text);
        if (at == std::string::npos)
            continue;
        int colour = -1;
        for (std::size_t esc = line.find("\x1b["); esc != std::string::npos && esc < at;
             esc = line.find("\x1b[", esc + 1)) {
            const std::size_t end = line.find('m', esc);
            std::stringstream params(line.substr(esc + 2, end - esc - 2));
            std::vector<int> n;
            for (std::string p; std::getline(params, p, ';');)
                n.push_back(p.empty() ? 0 : std::atoi(p.c_str()));
            for (std::size_t i = 0; i < n.size(); i++) {
                if (n[i] == 0 || n[i] == 39)
                    colour = -1;
                else if (n[i] >= 30 && n[i] <= 37)
                    colour = n[i] - 30;
                else if (n[i] == 38 && i + 2 < n.size() && n[i + 1] == 5)
                    colour = n[i + 2], i += 2;
            }
        }
        return colour;
    }
    return -1;
}

TEST_F(TopAgainstService, EachClassIsInTheColourThatTheContactSheetGivesIt) {
    Pane pane(dir_, {});
    ASSERT_TRUE(pane.started());
    const int fd = stream(0);
    ASSERT_GE(fd, 0);
    write_every_100ms(fd, {{-0.9f, 0.9f, -0.4f, 0.4f, 1, 0, 80}, {-0.3f, 0.9f, 0.2f, 0.4f, 2, 1, 60},
                           {0.3f, 0.9f, 0.8f, 0.4f, 3, 2, 40}});
    ASSERT_TRUE(pane.wait_for_text("car #3")) << pane.last();
    const Screen escaped = pane.screen(true);
    const struct {
        int32_t det_class;
        const char *name, *label;
    } classes[] = {{0, "person", "person #1"}, {1, "bicycle", "bicycle #2"}, {2, "car", "car #3"}};
    for (const auto &c : classes) {
        const std::string rgb = sheet_colour(dir_, c.det_class, c.name);
        ASSERT_EQ(rgb.size(), 7u) << c.name;
        const int shown = foreground_at(escaped, c.label);
        // A 256-colour terminal (tmux's own) gets the cube, an 8-colour one the basic colours.
        EXPECT_EQ(shown, shown >= 16 ? nearest_cube_colour(rgb) : nearest_basic_colour(rgb))
            << c.name << " is " << rgb << "\n" << pane.last();
    }
}

struct ColourCase {
    const char *name;
    std::vector<std::string> environment;
    bool coloured;
};

// NO_COLOR with any value but the empty string means no colours.
const ColourCase kColourCases[] = {
    {"NoColorSet", {"NO_COLOR=1"}, false},
    {"NoColorAnyWord", {"NO_COLOR=false"}, false},
    {"NoColorEmpty", {"NO_COLOR="}, true},
};

class TopColours : public TopAgainstService, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(TopColours, FollowNoColorAndKeepTheBoxesAndLabels) {
    Pane pane(dir_, {}, 100, 30, GetParam().environment);
    ASSERT_TRUE(pane.started());
    const int fd = stream(0);
    ASSERT_GE(fd, 0);
    write_every_100ms(fd, {{-0.9f, 0.9f, -0.4f, 0.4f, 1, 0, 80}, {0.3f, 0.9f, 0.8f, 0.4f, 3, 2, 40}});
    ASSERT_TRUE(pane.wait_for([](const Screen &s) {
        return Pane::contains(s, "person #1") && Pane::contains(s, "car #3") && table_row(s, "car");
    })) << pane.last();
    const Screen escaped = pane.screen(true);
    for (const char *text : {"person #1", "car #3"}) {
        const int shown = foreground_at(escaped, text);
        if (GetParam().coloured)
            EXPECT_NE(shown, -1) << text << "\n" << pane.last();
        else
            EXPECT_EQ(shown, -1) << text << " in colour " << shown << "\n" << pane.last();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TopColours, ::testing::ValuesIn(kColourCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A terminal that cannot move the cursor would get each redraw as one long
// run of text: refused before the screen is touched or the service asked.
TEST_F(TopAgainstService, ADumbTerminalIsRefusedSayingWhyBeforeAnyCall) {
    Pane pane(dir_, {}, 100, 30, {"TERM=dumb"});
    ASSERT_TRUE(pane.started());
    EXPECT_EQ(pane.exit_status(), 1);
    EXPECT_EQ(read_file(dir_.file("top-stderr")),
              "pexor-top: the terminal type 'dumb' cannot move the cursor, which the view needs; set TERM to the "
              "terminal's type (to follow the detections as lines, use pexor-dump)\n");
    EXPECT_TRUE(service_.calls().empty());
}

// The display width of UTF-8 text, as a terminal lays it out.
int display_cells(const std::string &text) {
    locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    locale_t previous = uselocale(utf8);
    int total = 0;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < text.size();) {
        wchar_t c;
        const std::size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        if (n == 0 || n > text.size() - at) {
            total++;
            at++;
            state = std::mbstate_t{};
            continue;
        }
        total += std::max(0, wcwidth(c));
        at += n;
    }
    uselocale(previous);
    freelocale(utf8);
    return total;
}

struct HostileName {
    const char *name;
    std::string class_name;
    std::string shown;  // the table's name column, cut to 17 cells
};

const HostileName kHostileNames[] = {
    {"Accented", "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e glac\u00e9e", "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e"},
    {"Wide", "\u65e5\u672c\u8a9e\u306e\u9577\u3044\u30af\u30e9\u30b9\u540d", "\u65e5\u672c\u8a9e\u306e\u9577\u3044\u30af\u30e9"},
    {"Controls", "bell\x07\x1b[31mred", "bell\\x07\\x1b[31mr"},
    {"BidiOverride", "\u202e" "evil", "\\u202eevil"},
};

TEST_F(TopAgainstService, ClassNamesAreCutAndPaddedByDisplayWidthWithControlsShownEscaped) {
    std::vector<standin::ClassEntry> classes;
    std::vector<Det> scene;
    for (uint32_t i = 0; i < std::size(kHostileNames); i++) {
        classes.push_back({i, kHostileNames[i].class_name});
        const float x = -0.9f + 0.35f * static_cast<float>(i);
        scene.push_back(box(x, 0.9f - 0.3f * static_cast<float>(i), x + 0.3f, 0.7f - 0.3f * static_cast<float>(i),
                            i + 1, i, 50));
    }
    service_.set_classes(classes);
    Pane pane(dir_, {}, 110, 30);
    ASSERT_TRUE(pane.started());
    const int fd = stream(0);
    ASSERT_GE(fd, 0);
    write_every_100ms(fd, scene);
    ASSERT_TRUE(pane.wait_for([](const Screen &s) {
        for (const HostileName &h : kHostileNames)
            if (!Pane::contains(s, "| " + h.shown))
                return false;
        return true;
    })) << pane.last();
    // The counts line up after names of any width, and no row runs past the screen.
    std::optional<int> count_column;
    for (const HostileName &h : kHostileNames) {
        for (const std::string &line : pane.last_screen()) {
            const std::size_t at = line.find("| " + h.shown);
            if (at == std::string::npos)
                continue;
            const std::size_t after = at + 2 + h.shown.size();
            const std::size_t count = line.find_first_not_of(' ', after);
            ASSERT_NE(count, std::string::npos) << line;
            const int column = display_cells(line.substr(0, count));
            if (!count_column)
                count_column = column;
            EXPECT_EQ(column, *count_column) << h.name << ": " << line << "\n" << pane.last();
            EXPECT_LE(display_cells(line), 110) << line;
        }
    }
    // The labels in the scene are escaped alike, and cut between escapes.
    EXPECT_TRUE(Pane::contains(pane.last_screen(), "+\\u202eevil")) << pane.last();
    EXPECT_TRUE(Pane::contains(pane.last_screen(), "+bell\\x07-")) << pane.last();
    EXPECT_FALSE(Pane::contains(pane.last_screen(), "\u202e")) << pane.last();
}

struct KnownBox {
    Det det;
    bool drawn;  // inside the frame, so its outline is checked
    const char *label;
};

TEST_F(TopAgainstService, BoxesAreOutlinedAtTheirCellsAndRedrawnAtANewSize) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const KnownBox boxes[] = {
        {{-0.5f, 0.5f, 0.5f, -0.5f, 7, 2, 90}, true, "car #7"},
        {{-0.9f, -0.6f, -0.7f, -0.9f, 8, 0, 50}, true, ""},  // too narrow for a label
        {{nan, -0.6f, 0.9f, -0.9f, 9, 1, 50}, false, ""},      // not a box at all: left out
        {{0.6f, 0.9f, inf, 0.7f, 10, 1, 50}, false, ""},      // cut at the right border
    };
    std::vector<Det> scene;
    for (const auto &b : boxes)
        scene.push_back(b.det);
    Pane pane(dir_, {});
    ASSERT_TRUE(pane.started());
    const int fd = stream(0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, framed_scene(1, scene)));

    for (const auto &[cols, rows] : {std::pair{100, 30}, std::pair{60, 20}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        if (cols != 100)
            pane.resize(cols, rows);
        // Until every box is whole: a capture may catch curses halfway
        // through the rows of a redraw.
        const auto all_boxes_drawn = [&](const Screen &s, const Scene &frame) {
            for (const auto &b : boxes) {
                if (b.drawn && !box_at(s, frame, *b.det.left, *b.det.top, *b.det.right, *b.det.bottom, b.label))
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(pane.wait_for([&](const Screen &s) {
            const auto found = find_scene(s);
            return found && found->bottom == rows - 2 && Pane::contains(s, "car #7") && all_boxes_drawn(s, *found);
        })) << pane.last();
        const Screen s = pane.last_screen();
        const Scene frame = *find_scene(s);
        // The class table needs a wide terminal; the scene takes the rest.
        EXPECT_EQ(frame.right, cols >= 70 ? cols - 31 : cols - 1) << pane.last();
        for (const auto &b : boxes) {
            if (b.drawn) {
                EXPECT_TRUE(box_at(s, frame, *b.det.left, *b.det.top, *b.det.right, *b.det.bottom, b.label))
                    << pane.last();
            }
        }
        // The clipped box ends on the last inner column; the NaN one is nowhere.
        const int clipped_row = frame.row(0.9);
        EXPECT_EQ(cell(s, clipped_row, frame.column(1.0)), '+') << pane.last();
        EXPECT_EQ(cell(s, clipped_row, frame.column(0.6)), '+') << pane.last();
        EXPECT_EQ(cell(s, frame.row(-0.9), frame.column(0.9)), ' ') << pane.last();
    }
}

TEST_F(TopAgainstService, AStalledStreamShowsTheAgeOfItsLastFrame) {
    Pane pane(dir_, {});
    ASSERT_TRUE(pane.started());
    const int fd = stream(0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, framed_scene(1, {{-0.5f, 0.5f, 0.5f, -0.5f, 1, 0, 90}})));
    ASSERT_TRUE(pane.wait_for([](const Screen &s) {
        const auto age = number_after(s, "last frame ");
        return age && *age >= 2.5;
    })) << pane.last();
    const Screen s = pane.last_screen();
    EXPECT_EQ(number_before(s, " fps  "), 0.0) << pane.last();
    EXPECT_TRUE(Pane::contains(s, "streaming")) << pane.last();
    // The last picture stays up.
    EXPECT_TRUE(Pane::contains(s, "person #1")) << pane.last();
}

TEST_F(TopAgainstService, EmptyHitsKeySubscribesAgainWithTheOtherFlag) {
    Pane pane(dir_, {"-e"});
    ASSERT_TRUE(pane.started());
    ASSERT_GE(stream(0), 0);
    ASSERT_TRUE(pane.wait_for_text("empty hits on")) << pane.last();
    pane.keys("e");
    ASSERT_GE(stream(1), 0);
    // Both header rows: a capture may catch a redraw between them.
    ASSERT_TRUE(pane.wait_for([](const Screen &s) {
        return Pane::contains(s, "subscription 2") && Pane::contains(s, "empty hits off");
    })) << pane.last();
    std::vector<std::string> subscriptions;
    for (const auto &call : service_.calls()) {
        if (call.member == "SubscribeSocket")
            subscriptions.push_back("subscribe " + std::to_string(call.options.at(0).second));
        if (call.member == "UnsubscribeSocket")
            subscriptions.push_back("unsubscribe " + std::to_string(call.session_id));
    }
    EXPECT_EQ(subscriptions, (std::vector<std::string>{"subscribe 1", "unsubscribe 11", "subscribe 0"}));
    pane.keys("q");
    EXPECT_EQ(pane.exit_status(), 0);
}

TEST_F(TopAgainstService, RefusesWithoutATerminalAndPointsToTheDumpProgram) {
    Subprocess top({{top_path()}});
    const ProcessResult r = top.wait(20s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pexor-top: standard output is not a terminal; to record the detections, use pexor-dump\n");
    EXPECT_TRUE(service_.calls().empty());
}

// --- quitting and outages, against pexor-sim as a process ---

struct QuitCase {
    const char *name;
    const char *key;  // or, when null, the signal
    int signo = 0;
    // pexor-sim's rate; 0 sends as fast as it can, so that the listener
    // never waits for a frame.
    const char *fps = "20";
};

struct StuckQuit;
const char *rate_of(const QuitCase &c) { return c.fps; }
const char *rate_of(const StuckQuit &) { return "20"; }

// pexor-top on pexor-sim (at 20 frames a second unless the case says), its
// first detections shown.
template <class Param>
class TopStreaming : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (!have_tmux())
            GTEST_SKIP() << "tmux is not installed: pexor-top's screen cannot be read";
        sim_.emplace(dir_, std::vector<std::string>{"--fps", rate_of(this->GetParam())});
        ASSERT_TRUE(sim_->ready());
        pane_.emplace(dir_, std::vector<std::string>{});
        ASSERT_TRUE(pane_->started());
        ASSERT_TRUE(pane_->wait_for_text("car #2")) << pane_->last();
    }

    TempDir dir_;
    std::optional<Sim> sim_;
    std::optional<Pane> pane_;
};

class TopQuits : public TopStreaming<QuitCase> {};

TEST_P(TopQuits, EndingTheSessionAtTheServiceAndExitingZero) {
    if (GetParam().key) {
        pane_->keys(GetParam().key);
    } else {
        const pid_t pid = pane_->program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, GetParam().signo), 0);
    }
    EXPECT_EQ(pane_->exit_status(), 0) << read_file(dir_.file("top-stderr"));
    EXPECT_EQ(sim_->record(), "Get Version\nGet ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\n"
                            "UnsubscribeSocket session=42\n");
}

INSTANTIATE_TEST_SUITE_P(Keys, TopQuits,
                         ::testing::Values(QuitCase{"q", "q"}, QuitCase{"CtrlC", "C-c"},
                                           // The terminal went away (an ssh drop), or a supervisor ends it.
                                           QuitCase{"Sighup", nullptr, SIGHUP}, QuitCase{"Sigterm", nullptr, SIGTERM},
                                           QuitCase{"QWhileTheStreamNeverRunsDry", "q", 0, "0"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct StuckQuit {
    const char *name;
    const char *first, *second;
};

class TopStuckQuit : public TopStreaming<StuckQuit> {};

// The service stops answering, so the unsubscribe would wait for the bus
// call's timeout: asked again, pexor-top leaves at once.
TEST_P(TopStuckQuit, ASecondQuitEndsAtOnceSayingSo) {
    sim_->freeze();
    pane_->keys(GetParam().first);
    ASSERT_TRUE(pane_->wait_for_text("ending the subscription")) << pane_->last();
    pane_->keys(GetParam().second);
    EXPECT_EQ(pane_->exit_status(5s), 0) << "not at once";
    EXPECT_EQ(read_file(dir_.file("top-stderr")), "pexor-top: quit again: exiting at once, without unsubscribing\n");
}

INSTANTIATE_TEST_SUITE_P(Keys, TopStuckQuit,
                         ::testing::Values(StuckQuit{"QTwice", "q", "q"}, StuckQuit{"CtrlCTwice", "C-c", "C-c"},
                                           StuckQuit{"QThenCtrlC", "q", "C-c"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TopOutage, SaysWhichStepFailedWhenTheClassTableCannotBeRead) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed: pexor-top's screen cannot be read";
    TempDir dir;
    Sim sim(dir, {"--error", std::string("ObjectClasses=") + pexor::bus::error::kUnauthorized});
    ASSERT_TRUE(sim.ready());
    Pane pane(dir, {});
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_for_text("the class table could not be read; waiting for the service")) << pane.last();
    pane.keys("q");
    EXPECT_EQ(pane.exit_status(), 0) << read_file(dir.file("top-stderr"));
    EXPECT_EQ(sim.record().find("SubscribeSocket"), std::string::npos);
}

TEST(TopOutage, SaysTheServiceIsAwayAndSubscribesAgainWhenItIsBack) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed: pexor-top's screen cannot be read";
    TempDir dir;
    auto first = std::make_unique<Sim>(dir, std::vector<std::string>{"--fps", "20"});
    ASSERT_TRUE(first->ready());
    Pane pane(dir, {});
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_for_text("subscription 1")) << pane.last();
    first.reset();  // SIGTERM: the stream ends and the name goes away
    ASSERT_TRUE(pane.wait_for_text("the service ended the stream; waiting for the service")) << pane.last();

    TempDir second_dir;
    Sim second(second_dir, {"--fps", "20"});
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(pane.wait_for([](const Screen &s) {
        return Pane::contains(s, "subscription 2") && Pane::contains(s, "streaming");
    })) << pane.last();
    pane.keys("q");
    EXPECT_EQ(pane.exit_status(), 0) << read_file(dir.file("top-stderr"));
    const std::string record = second.record();
    EXPECT_NE(record.find("SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n"),
              std::string::npos)
        << record;
}

// The figures right of a panel row's name: "| NAME   N" or "| NAME   IN   OUT".
std::vector<unsigned long long> panel_figures(const Screen &s, const std::string &name, std::size_t n) {
    for (const auto &line : s) {
        const std::size_t at = line.find("| " + name + " ");
        if (at == std::string::npos)
            continue;
        std::vector<unsigned long long> figures(2);
        const int read =
            std::sscanf(line.c_str() + at + 2 + name.size(), "%llu %llu", &figures[0], &figures[1]);
        if (read >= static_cast<int>(n)) {
            figures.resize(n);
            return figures;
        }
    }
    return {};
}

// A replayed capture, kept open after its last frame: the car stands in
// the zone, the person has crossed the door line and left.
TEST(TopZones, ThePanelShowsTheZonesOccupancyAndTheLinesCountsAndTheSceneDrawsThem) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed: pexor-top's screen cannot be read";
    TempDir dir;
    const std::string capture = zones::walk_capture();
    write_file(dir.file("walk.jsonl"), capture);
    write_file(dir.file("zones.json"), zones::kZones);
    const zones::EngineRun expected = zones::run_engine(capture, dir.file("zones.json"));
    ASSERT_EQ(expected.total, 1u);
    ASSERT_FALSE(expected.crossings.empty());
    unsigned long long in = 0, out = 0;
    for (const auto &count : expected.crossings) {
        in += count.in;
        out += count.out;
    }
    ASSERT_GT(in + out, 0u);

    Sim sim(dir, {"--replay", dir.file("walk.jsonl"), "--keep-open", "--fps", "50", "--classes", "1=person,2=car"});
    ASSERT_TRUE(sim.ready());
    Pane pane(dir, {"--zones", dir.file("zones.json")});
    ASSERT_TRUE(pane.started());
    // The zone holds the car alone again only once the person, who crossed
    // the line into it, has left it.
    ASSERT_TRUE(pane.wait_for([&](const Screen &s) {
        return panel_figures(s, "yard", 1) == std::vector<unsigned long long>{1} &&
               panel_figures(s, "door", 2) == std::vector<unsigned long long>{in, out};
    })) << pane.last();
    const Screen screen = pane.last_screen();
    EXPECT_EQ(panel_figures(screen, "  car", 1), std::vector<unsigned long long>{1}) << pane.last();
    // The door line runs up the middle of the scene, its in side marked.
    const std::optional<Scene> scene = find_scene(screen);
    ASSERT_TRUE(scene) << pane.last();
    EXPECT_EQ(cell(screen, scene->row(0.75), scene->column(0)), '=') << pane.last();
    EXPECT_TRUE(Pane::contains(screen, "in<")) << pane.last();
    // Empty hits are on whatever the key says.
    EXPECT_TRUE(Pane::contains(screen, "empty hits on")) << pane.last();
    pane.keys("q");
    EXPECT_EQ(pane.exit_status(), 0) << read_file(dir.file("top-stderr"));
    EXPECT_NE(sim.record().find("SubscribeSocket RECEIVE_EMPTY_HITS=1"), std::string::npos) << sim.record();
}

}  // namespace
}  // namespace pexor::test::top
