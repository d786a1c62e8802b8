// pexor-top in a real terminal (a tmux pane on a private tmux server) against
// the service stand-in: in-process where the test times the frames itself,
// pexor-sim where the service has to go away and come back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <cctype>
#include <cstdio>
#include <thread>

#include "pexor_service/service.hpp"
#include "cases.hpp"
#include "files.hpp"
#include "io.hpp"
#include "scene.hpp"
#include "sim.hpp"
#include "subprocess.hpp"

namespace pexor::test::top {
namespace {

using pexor::test::PrintTo;
using standin::Service;

std::string top_path() { return PEXOR_TOP_PATH; }

// The text goes between single quotes, where the shell expands nothing. A quote inside it closes
// the string, adds an escaped quote and opens the string again, so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the program once instead of searching PATH, so a tmux that is present but fails to start
// counts as absent too.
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
    // tmux takes the pane's command as one string for a shell, so each path and argument is quoted
    // on its own. `dir` must outlive the pane, since the server's socket, the status file and the
    // captured stderr are in it.
    Pane(const TempDir &dir, std::vector<std::string> args, int cols = 100, int rows = 30)
        : socket_(dir.file("tmux")), status_(dir.file("status")) {
        std::string command;
#ifdef PEXOR_TEST_EMULATOR
        // Subprocess puts its emulator wrapping around tmux, not around what the pane's shell
        // starts, so the emulator is named here. Its -0 option sets the argv[0] that the program
        // sees.
        command = shell_quoted(PEXOR_TEST_EMULATOR) + " -0 pexor-top ";
#endif
        command += shell_quoted(top_path());
        for (const auto &a : args)
            command += " " + shell_quoted(a);
        // stderr goes to a file so that messages do not land on the screen being read. The status
        // is written under another name and then renamed, because the shell creates the target of
        // a redirection empty before echo fills it; a reader of the final name sees the whole
        // number or no file.
        command += " 2>" + shell_quoted(dir.file("top-stderr")) + "; echo $? >" + shell_quoted(status_ + ".new") + " && mv " +
                   shell_quoted(status_ + ".new") + " " + shell_quoted(status_);
        // With -d the tmux client returns once the detached session exists. True therefore means
        // that the pane was created, not that pexor-top started well or has drawn anything.
        started_ = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), "-s", "top",
                         command});
    }
    // The tmux server detaches from the client that started it, so ending that client does not end
    // the server or the program in the pane. It has to be told to quit through its socket.
    ~Pane() { tmux({"kill-server"}); }
    Pane(const Pane &) = delete;
    Pane &operator=(const Pane &) = delete;

    bool started() const { return started_; }

    // One string per row of the visible pane, without colours or other attributes. tmux drops
    // trailing blanks, so a row can be shorter than the pane is wide; read single characters
    // through cell(), which allows for that. A failed capture that prints nothing gives an empty
    // screen.
    Screen screen() {
        Subprocess capture({{"tmux", "-S", socket_, "capture-pane", "-p", "-t", "top"}});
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
            // The deadline is looked at only after a failed check, so the screen is read at least
            // once even with a zero timeout. A capture that is under way is not cut short, so the
            // wait can run past `timeout`.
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

    // `key` is a tmux key name: "q" types the letter, "C-c" presses Ctrl-C. The call returns once
    // tmux has taken the key, so callers must wait for its effect on the screen or for the exit
    // status.
    void keys(const std::string &key) { tmux({"send-keys", "-t", "top", key}); }
    void resize(int cols, int rows) {
        tmux({"resize-window", "-t", "top", "-x", std::to_string(cols), "-y", std::to_string(rows)});
    }

    // The program's exit status once it has ended; none on timeout.
    std::optional<int> exit_status(std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = read_file(status_);
            // Empty text counts as "not ended yet". stoi stops at the newline that echo adds, so
            // "0\n" gives 0.
            if (!text.empty())
                return std::stoi(text);
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // Each row is searched on its own, so a text that wraps onto the next row is not found.
    static bool contains(const Screen &s, const std::string &text) {
        for (const auto &line : s)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    // Runs one tmux command against this pane's own socket. The empty configuration file keeps the
    // user's settings out of the server, and the cleared TMUX keeps the command from taking itself
    // to be inside a tmux session the tests may run in.
    bool tmux(std::vector<std::string> args) {
        std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        Subprocess p({argv, {{"TMUX", ""}}});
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
        // Walks back from the suffix over digits and points: in "12 fps" with the suffix " fps" it
        // starts at index 2 and stops at 0, giving 12. A row where no digit or point touches the
        // suffix is passed over and the search goes on below it.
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
        // A digit must follow the prefix directly, so a blank, a sign or a word there gives no
        // number. stod then stops at the first character that does not fit: "3.1 s ago" gives 3.1.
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
        // The blank after the name keeps "car" from matching a longer name that begins with it.
        const std::size_t at = line.find("| " + name + " ");
        TableRow row{};
        // The offset skips the border, its blank and the name: for "| car 12 50.0" that is 2 + 3
        // characters, leaving " 12 50.0" to scan. Both numbers must be read, so a row drawn only
        // in part does not count.
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at + 2 + name.size(), "%u %lf", &row.count, &row.score) == 2)
            return row;
    }
    return std::nullopt;
}

// Positions outside the captured text read as blank. Tests can thus probe computed cells without
// checking sizes first, and cells whose trailing blanks tmux dropped look the same as blanks in
// the middle of a row.
char cell(const Screen &s, int row, int col) {
    if (row < 0 || row >= static_cast<int>(s.size()) || col < 0 || col >= static_cast<int>(s[row].size()))
        return ' ';
    return s[row][col];
}

// The scene's border as drawn: its top-left corner is at row 2, column 0.
struct Scene {
    int bottom = -1, right = -1;  // row and column of the bottom-right corner
    // Maps -1..1 onto the inner columns 1 to right - 1. With right = 69, -1 gives 1, +1 gives 68
    // and -0.5 gives 1 + round(16.75) = 18.
    int column(double x) const { return 1 + static_cast<int>(std::lround((x + 1) / 2 * (right - 2))); }
    // The y axis points up while rows count down, hence 1 - y. With bottom = 28, +1 gives row 3,
    // -1 gives row 27 and 0.5 gives 3 + 6 = 9.
    int row(double y) const { return 3 + static_cast<int>(std::lround((1 - y) / 2 * (bottom - 4))); }
};

// Measures the border from the screen instead of assuming the pane's size, so it also serves to
// notice a resize. It returns nothing until the top-left, right and bottom corners are all there.
std::optional<Scene> find_scene(const Screen &s) {
    if (cell(s, 2, 0) != '+')
        return std::nullopt;
    Scene scene;
    // A '+' in the top row is the right corner only if the side border runs down from it on row 3.
    // Row 2 exists here, because cell() has just found a '+' in it.
    for (int c = 1; c < static_cast<int>(s[2].size()) && scene.right < 0; c++)
        if (cell(s, 2, c) == '+' && cell(s, 3, c) == '|')
            scene.right = c;
    // Searches upwards from the last row and stops before row 2, so that the top-left corner is
    // never taken for the bottom one.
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
    // For the box -0.5, 0.5, 0.5, -0.5 on a 100x30 pane this gives columns 18 and 51 and rows 9
    // and 21. The pairs below hold the row first, in the order cell() takes them.
    const int x0 = scene.column(left), x1 = scene.column(right), y0 = scene.row(top), y1 = scene.row(bottom);
    const std::pair<int, int> corners[] = {{y0, x0}, {y0, x1}, {y1, x0}, {y1, x1}};
    for (auto [r, c] : corners)
        if (cell(s, r, c) != '+')
            return ::testing::AssertionFailure() << "no corner at row " << r << " column " << c;
    // One cell in the middle stands for each edge. The top edge is left out, since the label is
    // written over it.
    if (cell(s, y1, (x0 + x1) / 2) != '-' || cell(s, (y0 + y1) / 2, x0) != '|' || cell(s, (y0 + y1) / 2, x1) != '|')
        return ::testing::AssertionFailure() << "no edges between the corners at rows " << y0 << "-" << y1
                                             << " columns " << x0 << "-" << x1;
    // compare() throws if its start lies past the end of the row. The corner found at (y0, x0)
    // rules that out, so this check must stay after the corner check.
    if (!label.empty() && s[y0].compare(x0 + 1, label.size(), label) != 0)
        return ::testing::AssertionFailure() << "no label '" << label << "' at row " << y0;
    return ::testing::AssertionSuccess();
}

// The in-process stand-in with the stream of its first subscription taken,
// so that the test writes the frames itself.
class TopAgainstService : public ::testing::Test {
protected:
    // A skip here also skips the test body, but TearDown still runs and has to cope with a service
    // that was not started and a writer that does not exist. Session id 11 is what the unsubscribe
    // call is expected to carry later.
    void SetUp() override {
        if (!have_tmux())
            GTEST_SKIP() << "tmux is not installed: pexor-top's screen cannot be read";
        service_.set_classes({{0, "person"}, {1, "bicycle"}, {2, "car"}});
        service_.set_version(4, 2);
        service_.set_next_session_id(11);
        ASSERT_TRUE(service_.start());
    }
    // The writer is joined before the descriptors are closed; otherwise it could write to a closed
    // descriptor, or to another file that was given the same number.
    void TearDown() override {
        stop_writer();
        for (int fd : streams_)
            ::close(fd);
    }

    // Takes the stream of the subscription with this index, counted from 0, waiting up to 20 s for
    // it. The fixture keeps the descriptor and closes it in TearDown, so tests must not close it;
    // a negative result means that none came.
    int stream(std::size_t index) {
        const int fd = service_.take_stream(index, 20s);
        if (fd >= 0)
            streams_.push_back(fd);
        return fd;
    }

    // Writes `scene` to `fd` every 100 ms until the test ends.
    void write_every_100ms(int fd, std::vector<Det> scene) {
        // The thread works on its own copies of `fd` and `scene` and shares only `stop_` with the
        // test. Call this once per test: assigning to a thread that is still joinable ends the
        // process. A failed write ends the thread quietly.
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
    // The last three values are id, class and score: one person at 80 and two bicycles at 60 and
    // 40. That makes 3.0 detections per frame and a mean bicycle score of (60 + 40) / 2 = 50.
    write_every_100ms(fd, {{-0.5f, 0.5f, 0.f, 0.f, 1, 0, 80}, {0.f, 0.5f, 0.5f, 0.f, 2, 1, 60},
                           {0.f, 0.f, 0.5f, -0.5f, 3, 1, 40}});
    // A full second of frames at 10 per second: about ten, whatever the load.
    ASSERT_TRUE(pane.wait_for([](const Screen &s) {
        const auto fps = number_before(s, " fps  ");
        // The table's rows too: a capture may catch a redraw halfway.
        return fps && *fps >= 7 && Pane::contains(s, "3.0 det/frame") && table_row(s, "bicycle") &&
               table_row(s, "person");
    })) << pane.last();
    // The checks below read the very capture that met the condition; a new one could show a redraw
    // half done.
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
    // The tolerance of 2 is one frame's worth of bicycles, so the two rows may differ by a frame:
    // with 10 persons, 18 to 22 bicycles pass.
    EXPECT_NEAR(bicycles->count, 2.0 * persons->count, 2) << pane.last();
    // SetUp announces the class car, but no frame holds one.
    EXPECT_FALSE(table_row(s, "car")) << "a class not seen is listed:\n" << pane.last();
    EXPECT_EQ(service_.calls().size(), 3u);  // Version, ObjectClasses, SubscribeSocket
}

struct KnownBox {
    Det det;
    bool drawn;  // inside the frame, so its outline is checked
    // An empty label means that only the outline is checked.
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
    // This is the only frame sent. After the resize below, the boxes can come only from the scene
    // that the program kept.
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
            // The border's last row is 28 at 30 rows and 18 at 20. Asking for it makes the wait
            // hold out for the new layout instead of accepting the screen from before the resize.
            return found && found->bottom == rows - 2 && Pane::contains(s, "car #7") && all_boxes_drawn(s, *found);
        })) << pane.last();
        const Screen s = pane.last_screen();
        // Cannot be empty: wait_for() has just found a scene in this same capture.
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
        // With the border at column 69 the box runs from column 55 (x = 0.6) to 68, the last
        // column inside the border, though its right edge is infinite.
        EXPECT_EQ(cell(s, clipped_row, frame.column(1.0)), '+') << pane.last();
        EXPECT_EQ(cell(s, clipped_row, frame.column(0.6)), '+') << pane.last();
        // The cell where the NaN box would have its bottom-right corner, computed from the two
        // coordinates that are finite.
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
        // At 2.5 s the only frame is well outside the last second that the rate covers, so the
        // rate must have dropped to zero by then.
        return age && *age >= 2.5;
    })) << pane.last();
    const Screen s = pane.last_screen();
    // A missing figure fails here as well, since an empty optional does not equal 0.0.
    EXPECT_EQ(number_before(s, " fps  "), 0.0) << pane.last();
    // The descriptor is still open, so the stream has stalled but not ended, and the state must
    // not change.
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
    // Index 1 is the second subscription, so this waits until the key press has reached the
    // service.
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
    // The order matters: the old session is ended before the new subscription is made. The calls
    // are read before "q" is sent, so the unsubscribe made on quitting is not among them.
    EXPECT_EQ(subscriptions, (std::vector<std::string>{"subscribe 1", "unsubscribe 11", "subscribe 0"}));
    pane.keys("q");
    EXPECT_EQ(pane.exit_status(), 0);
}

TEST_F(TopAgainstService, RefusesWithoutATerminalAndPointsToTheDumpProgram) {
    // Run directly and not in a pane, the program has a pipe as its standard output, which is what
    // it must refuse. The empty call list at the end shows that it does so before it contacts the
    // service.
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
    // A key name for tmux's send-keys, not the characters to send.
    const char *key;
};

class TopQuits : public ::testing::TestWithParam<QuitCase> {};

TEST_P(TopQuits, EndingTheSessionAtTheServiceAndExitingZero) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed: pexor-top's screen cannot be read";
    TempDir dir;
    Sim sim(dir, {"--fps", "20"});
    ASSERT_TRUE(sim.ready());
    Pane pane(dir, {});
    ASSERT_TRUE(pane.started());
    // A box on the screen shows that the subscription is up and frames arrive. A key sent earlier
    // could end the program before there is a session to close.
    ASSERT_TRUE(pane.wait_for_text("car #2")) << pane.last();
    pane.keys(GetParam().key);
    EXPECT_EQ(pane.exit_status(), 0) << read_file(dir.file("top-stderr"));
    // The whole record is compared, so a repeated call or a missing unsubscribe fails. It is read
    // after the wait for the program's exit, when its last call has been made.
    EXPECT_EQ(sim.record(), "Get Version\nGet ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\n"
                            "UnsubscribeSocket session=42\n");
}

INSTANTIATE_TEST_SUITE_P(Keys, TopQuits,
                         ::testing::Values(QuitCase{"q", "q"}, QuitCase{"CtrlC", "C-c"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TopOutage, SaysTheServiceIsAwayAndSubscribesAgainWhenItIsBack) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed: pexor-top's screen cannot be read";
    TempDir dir;
    // Held by pointer so that the test can end this service midway while the pane keeps running.
    auto first = std::make_unique<Sim>(dir, std::vector<std::string>{"--fps", "20"});
    ASSERT_TRUE(first->ready());
    Pane pane(dir, {});
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_for_text("subscription 1")) << pane.last();
    first.reset();  // SIGTERM: the stream ends and the name goes away
    ASSERT_TRUE(pane.wait_for_text("the service ended the stream; waiting for the service")) << pane.last();

    // A separate directory keeps the second service's record apart from the first one's, so what
    // is read below belongs to the new subscription alone.
    TempDir second_dir;
    Sim second(second_dir, {"--fps", "20"});
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(pane.wait_for([](const Screen &s) {
        return Pane::contains(s, "subscription 2") && Pane::contains(s, "streaming");
    })) << pane.last();
    pane.keys("q");
    EXPECT_EQ(pane.exit_status(), 0) << read_file(dir.file("top-stderr"));
    const std::string record = second.record();
    // Searched for and not compared whole, so the test leaves open which calls the program makes
    // before it subscribes again. The two lines must still follow each other directly.
    EXPECT_NE(record.find("SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\nUnsubscribeSocket session=42\n"),
              std::string::npos)
        << record;
}

}  // namespace
}  // namespace pexor::test::top
