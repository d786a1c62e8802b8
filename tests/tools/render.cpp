// pexor-render as a subprocess on captures written with the shared writer:
// the sheet is well-formed XML, rsvg-convert draws it, and the pixels at a
// known box edge are the class's colour while the background stays as it is;
// counts near the top of their type, hostile text, and the parts that stay
// bounded however large the capture.
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "events.hpp"
#include "render/sheet.hpp"
#include "render_runs.hpp"

namespace pexor::test::render {
namespace {

using capture::Detection;
using capture::Frame;
using pexor::test::PrintTo;
using pexor::render::Layout;
// LongCapture multiplies this by two, because it expects two x,y pairs in the polyline for each
// step of the timeline.
constexpr std::size_t kTimelinePointsForTest = pexor::render::kTimelinePoints;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Rgb = std::array<int, 3>;

// Takes the form #rrggbb, two hex digits a channel after the skipped first character: #808080
// gives {128, 128, 128}. The short form is not understood: for #fff the third substr starts past
// the end of the string and throws.
Rgb rgb(const std::string &hex) {
    return {std::stoi(hex.substr(1, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
            std::stoi(hex.substr(5, 2), nullptr, 16)};
}

// A decoded image with four bytes a pixel, rows from the top down and no padding between them. The
// index in at() depends on that packing, which read_png asks libpng for.
struct Picture {
    png_uint_32 width = 0, height = 0;
    std::vector<png_byte> rgba;
    Rgb at(double x, double y) const {
        const auto col = static_cast<std::size_t>(x), row = static_cast<std::size_t>(y);
        // A point beyond the right or bottom edge gives a value no real pixel has, so a wrong
        // place shows up as a failed comparison instead of a read past the buffer.
        if (col >= width || row >= height)
            return {-1, -1, -1};
        // In a picture 100 pixels wide, column 3 of row 2 starts at byte (2 * 100 + 3) * 4 = 812.
        // The fourth byte, alpha, is left out of the comparison.
        const png_byte *p = &rgba[(row * width + col) * 4];
        return {p[0], p[1], p[2]};
    }
};

// Uses libpng's simplified interface in its two steps: the first call reads the header and fills
// in the size, the second decodes into a buffer the caller has sized. A failure of either gives
// nullopt, which the tests report through ASSERT_TRUE.
std::optional<Picture> read_png(const std::string &path) {
    png_image image{};
    // libpng refuses the image structure unless the version is set before the first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::nullopt;
    // This has to come before PNG_IMAGE_SIZE below, which works out the buffer from the format as
    // well as the width and height. Whatever the file holds, the pixels then arrive as 8-bit RGBA.
    image.format = PNG_FORMAT_RGBA;
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    // The row stride of 0 stands for rows packed without a gap, as Picture::at expects. No
    // background colour is needed because the chosen format keeps the alpha channel.
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

// Where the sheet puts panel `p` of `panels`, and a point of a frame in it.
struct PanelPlace {
    double x, y;  // top-left corner of the frame area
    // Maps -1..1 onto the panel's width: -1 is the left edge, 0 the middle, and 0.5 gives 1.5 / 2,
    // three quarters of the way across.
    double px(double v) const { return x + (v + 1) / 2 * Layout::kPanelWidth; }
    // Frame coordinates grow upwards and pixels grow downwards, hence 1 - v: y = 1 is the top of
    // the panel, and y = 0.5 lies a quarter of the height below it.
    double py(double v) const { return y + (1 - v) / 2 * Layout::kPanelHeight; }
};

// Repeats the sheet's layout arithmetic from the Layout constants, so a change to how the sheet
// arranges its panels has to be made here too. Panels fill a row from left to right before the
// next row starts, and p counts from 0. Each row is a caption, the frame area and a gap; the last
// kCaption steps over the panel's own caption to reach the frame area.
PanelPlace place(std::size_t p, std::size_t panels) {
    // The lower bound of 1 keeps the division and the remainder below defined when there are no
    // panels.
    const std::size_t columns = std::min<std::size_t>(std::max<std::size_t>(panels, 1), Layout::kColumns);
    return {Layout::kMargin + static_cast<double>(p % columns) * (Layout::kPanelWidth + Layout::kGap),
            Layout::kMargin + Layout::kHeader +
                static_cast<double>(p / columns) * (Layout::kCaption + Layout::kPanelHeight + Layout::kGap) +
                Layout::kCaption};
}

const Rgb kPage = rgb("#ffffff");
// Differs from the page's white, so a probe that expects this colour also shows that the frame
// area itself was drawn there.
const Rgb kFrameFill = rgb("#eeeeee");

// A pixel the test knows: where, and what it should be.
struct Probe {
    // Counts the panels on the sheet from 0, not the frames of the capture: with --frames 3-9
    // --every 3, panel 0 shows frame 3 and panel 2 shows frame 9.
    std::size_t panel;
    double x, y;         // frame coordinates, -1..1
    int32_t det_class;   // its colour; -2: the frame's own fill
};

// One capture, the extra arguments to render it with, and what the sheet must show.
struct SheetCase {
    const char *name;
    std::vector<Frame> frames;
    std::vector<std::string> args;
    // Used twice: as the number of captions the sheet must have, and as the input to place(),
    // which turns the probes into pixels.
    std::size_t panels;
    std::vector<Probe> probes;
};

// Needs a count of at least 1, since back() has no meaning on an empty vector. Only the last frame
// gets a box, so probing the same point in the first and the last panel shows whether the box
// stays on its own frame.
std::vector<Frame> frames_with_box_in_last(std::size_t count) {
    std::vector<Frame> frames(count);
    for (std::size_t i = 0; i < count; i++)
        frames[i].timestamp = 1000 + i;
    frames.back().detections = {box(3, "motorcycle", -0.5f, 0.5f, 0.5f, -0.5f)};
    return frames;
}

std::vector<SheetCase> sheet_cases() {
    std::vector<SheetCase> cases;
    // Edges at -0.5 and 0.5 fall on whole pixels: the 2-pixel stroke then
    // covers the probed pixel completely.
    cases.push_back({"OneBox",
                     {{1, {box(2, "car", -0.5f, 0.5f, 0.5f, -0.5f)}}},
                     {},
                     1,
                     {{0, -0.5, 0.0, 2}, {0, 0.5, 0.0, 2}, {0, 0.0, 0.5, 2}, {0, 0.0, -0.5, 2},
                      {0, 0.0, 0.0, -2}, {0, -0.8, 0.8, -2}}});
    cases.push_back({"ManyFrames", frames_with_box_in_last(9), {}, 9,
                     {{8, -0.5, 0.0, 3}, {8, 0.0, 0.0, -2}, {0, -0.5, 0.0, -2}}});
    // Frames without detections still get a panel each. The same point is probed in all three, and
    // only the middle one may show the box.
    cases.push_back({"EmptyFrames",
                     {{1, {}}, {2, {box(0, "person", -0.5f, 0.5f, 0.5f, -0.5f)}}, {3, {}}},
                     {},
                     3,
                     {{1, -0.5, 0.0, 0}, {0, -0.5, 0.0, -2}, {2, -0.5, 0.0, -2}}});
    // Each of the first two boxes has a single NaN edge. The probes at (0.9, 0.5), (0.7, 0.1) and
    // (-0.1, -0.7) lie on their finite edges and still expect the frame's fill, so one NaN must
    // suppress the rest of its box too. The bus in the same frame must be drawn all the same.
    cases.push_back({"NaNEdgesAreLeftOut",
                     {{1,
                       {box(1, "bicycle", kNaN, 0.9f, 0.9f, 0.1f), box(1, "bicycle", -0.9f, kNaN, -0.1f, -0.9f),
                        box(4, "bus", -0.5f, 0.5f, 0.5f, -0.5f)}}},
                     {},
                     1,
                     {{0, 0.9, 0.5, -2}, {0, 0.7, 0.1, -2}, {0, -0.1, -0.7, -2}, {0, -0.5, 0.0, 4}}});
    // Infinite left and right: the top and bottom edges cross the whole
    // frame, the side edges lie outside it and are cut away.
    cases.push_back({"InfiniteEdgesAreCutAtTheFrame",
                     {{1, {box(5, "truck", -kInf, 0.5f, kInf, -0.5f)}}},
                     {},
                     1,
                     {{0, 0.0, 0.5, 5}, {0, -0.95, -0.5, 5}, {0, 0.95, 0.5, 5}, {0, -0.99, 0.0, -2},
                      {0, 0.99, 0.0, -2}}});
    // The top edge at 3.0 is far above the frame. The left edge must still run up through y = 0.8,
    // while the middle near the top stays plain.
    cases.push_back({"FarEdgesAreCutAtTheFrame",
                     {{1, {box(6, "dog", -0.5f, 3.0f, 0.5f, -0.5f)}}},
                     {},
                     1,
                     {{0, -0.5, 0.8, 6}, {0, 0.0, -0.5, 6}, {0, 0.0, 0.95, -2}}});
    // The name mixes markup characters with U+0001, which XML 1.0 does not allow even as a
    // character reference. Escaping alone would therefore not satisfy xmllint.
    cases.push_back({"MarkupInAClassName",
                     {{1, {box(7, "<a & \"b\">\x01", -0.5f, 0.5f, 0.5f, -0.5f)}}},
                     {},
                     1,
                     {{0, -0.5, 0.0, 7}}});
    {
        // Each frame's class equals its index, so the colour found in a panel tells which frame
        // was drawn there. Frames are counted from 1 on the command line, and the tenth lies
        // outside the range.
        std::vector<Frame> frames(10);
        for (std::size_t i = 0; i < frames.size(); i++)
            frames[i] = {i, {box(static_cast<int32_t>(i), "c" + std::to_string(i), -0.5f, 0.5f, 0.5f, -0.5f)}};
        // Frames 3, 6 and 9 (classes 2, 5, 8).
        cases.push_back({"EveryThirdOfARange", frames, {"--frames", "3-9", "--every", "3"}, 3,
                         {{0, -0.5, 0.0, 2}, {1, -0.5, 0.0, 5}, {2, -0.5, 0.0, 8}}});
    }
    return cases;
}

class SheetOfCapture : public ::testing::TestWithParam<SheetCase> {};

// Takes each case the whole way: capture to SVG, SVG through xmllint, then rsvg-convert to a PNG
// whose pixels are probed. The steps before the probes use ASSERT where the next one needs their
// output.
TEST_P(SheetOfCapture, IsWellFormedAndDrawsTheBoxEdgesInTheClassColourOnAnUntouchedBackground) {
    if (!have_host_tool("xmllint") || !have_host_tool("rsvg-convert"))
        GTEST_SKIP() << "xmllint or rsvg-convert is not installed (libxml2-utils, librsvg2-bin)";
    const SheetCase &c = GetParam();
    TempDir dir;
    const std::string capture = dir.file("capture.jsonl"), svg = dir.file("sheet.svg"), png = dir.file("sheet.png");
    write_file(capture, capture_text(c.frames));
    std::vector<std::string> argv = {render_path(), capture, "-o", svg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult rendered = run(argv);
    ASSERT_TRUE(rendered.exited && rendered.exit_status == 0) << rendered.err;
    // Standard error must be empty even though the run succeeded, so a warning fails the case too.
    EXPECT_EQ(rendered.err, "");

    const ProcessResult lint = run({"xmllint", "--noout", svg});
    EXPECT_TRUE(lint.exited && lint.exit_status == 0 && lint.err.empty()) << lint.err;
    const std::string text = read_file(svg);
    // Catches a number that was printed without being finite. The search covers the whole text of
    // the sheet, so a new case must not use a class name containing one of these words: banana,
    // for example, contains nan.
    for (const char *word : {"nan", "NaN", "inf", "Inf"})
        EXPECT_EQ(text.find(word), std::string::npos) << word << " in the sheet";
    std::size_t panels = 0;
    // The word frame in the pattern keeps out other texts of the same style class, such as the
    // legend's entries. The at++ moves past the start of a match, or the next find would return it
    // again.
    for (std::size_t at = 0; (at = text.find("class=\"caption\">frame ", at)) != std::string::npos; at++)
        panels++;
    EXPECT_EQ(panels, c.panels);

    // No zoom or size is given, and the probes below take one unit of the sheet as one pixel of
    // the PNG.
    const ProcessResult convert = run({"rsvg-convert", "-o", png, svg});
    ASSERT_TRUE(convert.exited && convert.exit_status == 0) << convert.err;
    const auto picture = read_png(png);
    ASSERT_TRUE(picture);
    // A point near the bottom left corner, outside every panel: the page's own background.
    EXPECT_EQ(picture->at(2, picture->height - 2), kPage);
    for (const Probe &p : c.probes) {
        const PanelPlace at = place(p.panel, c.panels);
        // The mark for the frame's fill is -2 because -1 already has a colour of its own, the grey
        // of a detection without a class.
        const Rgb want = p.det_class == -2 ? kFrameFill : rgb(pexor::render::class_colour(p.det_class));
        EXPECT_EQ(picture->at(at.px(p.x), at.py(p.y)), want)
            << "panel " << p.panel << " at " << p.x << "," << p.y << " (pixel " << at.px(p.x) << ","
            << at.py(p.y) << ")";
        // Just outside the frame area the page is untouched.
        EXPECT_EQ(picture->at(at.x - 4, at.py(p.y)), kPage);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SheetOfCapture, ::testing::ValuesIn(sheet_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SheetColours, DifferForTheFirstTenClassesAndAreGreyWithoutAClass) {
    std::set<std::string> colours;
    for (int32_t id = 0; id < 10; id++)
        colours.insert(pexor::render::class_colour(id));
    // The set drops repeated values, so ten entries remain only if all ten colours differ.
    EXPECT_EQ(colours.size(), 10u);
    // These are the colours of the page and of the frame area, on which a box of the same colour
    // could not be seen.
    EXPECT_EQ(colours.count("#ffffff") + colours.count("#eeeeee"), 0u);
    EXPECT_EQ(pexor::render::class_colour(-1), "#808080");
}

TEST(SheetAsHtml, CarriesTheSvgInlineInAnHtmlDocument) {
    if (!have_host_tool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
    TempDir dir;
    write_file(dir.file("c.jsonl"), capture_text({{1, {box(0, "person", -0.5f, 0.5f, 0.5f, -0.5f)}}}));
    const ProcessResult r = run({render_path(), dir.file("c.jsonl"), "-o", dir.file("sheet.html")});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    const std::string html = read_file(dir.file("sheet.html"));
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    // The same idiom checks the messages further down.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
    const std::size_t start = html.find("<svg "), end = html.find("</svg>");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos);
    // An XML declaration belongs at the start of an XML document and has no place inside an HTML
    // page.
    EXPECT_EQ(html.find("<?xml"), std::string::npos);
    // Cuts out the element including its closing tag, whose length is 6. Checked alone as XML, it
    // has to be complete in itself.
    write_file(dir.file("inline.svg"), html.substr(start, end + 6 - start));
    const ProcessResult lint = run({"xmllint", "--noout", dir.file("inline.svg")});
    EXPECT_TRUE(lint.exited && lint.exit_status == 0) << lint.err;
    // Only the exit status counts here, because libxml2's HTML parser can print complaints about
    // elements it does not know, such as svg.
    const ProcessResult page = run({"xmllint", "--html", "--noout", dir.file("sheet.html")});
    EXPECT_TRUE(page.exited && page.exit_status == 0) << page.err;
}

// --- zones ---

const std::string kSquareZones = R"({"objects": {"min_frames": 1, "end_after": 2.0},
 "zones": [{"name": "square", "points": [[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]], "inertia": 1}],
 "lines": [{"name": "middle", "from": [0, -1], "to": [0, 1]}]})";

// The texts of the sheet's list of events, in order.
std::vector<std::string> listed_events(const std::string &svg) {
    std::vector<std::string> lines;
    const std::string open = "class=\"event\">";
    // The loop has no step of its own: the body moves past the opening text, so the next search
    // starts behind the match.
    for (std::size_t at = 0; (at = svg.find(open, at)) != std::string::npos;) {
        at += open.size();
        // The text is taken as it stands in the SVG, with no entities decoded. Comparing it with
        // engine_lines therefore suits names without markup characters, such as person and middle.
        lines.push_back(svg.substr(at, svg.find("</text>", at) - at));
    }
    return lines;
}

// The engine's events of `frames` with the zones file at `path`, as the
// sheet lists them.
std::vector<std::string> engine_lines(const std::vector<Frame> &frames, const std::string &path) {
    events::Config config;
    events::ConfigError error;
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a vector.
    EXPECT_TRUE(events::read_config(path, &config, &error)) << events::describe(error);
    events::Engine engine(std::move(config));
    std::vector<std::string> lines;
    for (const Frame &frame : frames)
        for (const auto &event : engine.feed(frame))
            lines.push_back(pexor::render::event_line(event));
    // The end of the capture can bring events of its own, and the sheet lists them after those of
    // the frames. Without this call the expected list would be short.
    for (const auto &event : engine.finish())
        lines.push_back(pexor::render::event_line(event));
    return lines;
}

// A person walks from the left across the middle line into the square.
TEST(SheetWithZones, DrawsTheZonesAndLinesOnEveryPanelAndListsTheCapturesEvents) {
    if (!have_host_tool("xmllint") || !have_host_tool("rsvg-convert"))
        GTEST_SKIP() << "xmllint or rsvg-convert is not installed (libxml2-utils, librsvg2-bin)";
    TempDir dir;
    std::vector<Frame> frames;
    for (float x : {-0.8f, -0.4f, -0.2f, 0.2f, 0.3f}) {
        // The first three frames have their bottom edge at -0.9, under the square's lower side at
        // -0.5; the last two have it at -0.3, inside. The line at x = 0 is crossed between the
        // third frame (x = -0.2) and the fourth (x = 0.2).
        const float bottom = x > 0 ? -0.3f : -0.9f;  // below the square, then in it
        frames.push_back({static_cast<uint64_t>(frames.size() + 1) * 500'000,
                          {box(0, "person", x - 0.05f, bottom + 0.2f, x + 0.05f, bottom)}});
    }
    write_file(dir.file("walk.jsonl"), capture_text(frames));
    write_file(dir.file("zones.json"), kSquareZones);
    const std::vector<std::string> expected = engine_lines(frames, dir.file("zones.json"));
    // The expected list comes from the engine rather than from fixed text, so an empty one would
    // match an empty sheet and prove nothing. The fixed strings searched for below are a second
    // check that does not depend on the engine's output.
    ASSERT_FALSE(expected.empty());
    const ProcessResult rendered =
        run({render_path(), dir.file("walk.jsonl"), "-o", dir.file("sheet.svg"), "--zones", dir.file("zones.json")});
    ASSERT_TRUE(rendered.exited && rendered.exit_status == 0) << rendered.err;
    const ProcessResult lint = run({"xmllint", "--noout", dir.file("sheet.svg")});
    EXPECT_TRUE(lint.exited && lint.exit_status == 0 && lint.err.empty()) << lint.err;
    const std::string svg = read_file(dir.file("sheet.svg"));
    EXPECT_EQ(listed_events(svg), expected);
    EXPECT_NE(svg.find("  new  person #1"), std::string::npos) << svg;
    EXPECT_NE(svg.find("  cross  middle "), std::string::npos) << svg;
    EXPECT_NE(svg.find(">square</text>"), std::string::npos);

    const ProcessResult convert = run({"rsvg-convert", "-o", dir.file("sheet.png"), dir.file("sheet.svg")});
    ASSERT_TRUE(convert.exited && convert.exit_status == 0) << convert.err;
    const auto picture = read_png(dir.file("sheet.png"));
    ASSERT_TRUE(picture);
    for (std::size_t p = 0; p < frames.size(); p++) {
        const PanelPlace at = place(p, frames.size());
        // The four points keep clear of the walking box, which over all frames stays within x
        // -0.85 to 0.35 and y -0.9 to -0.1. What they show is therefore the zone, the line or the
        // bare frame.
        EXPECT_EQ(picture->at(at.px(-0.5), at.py(0.25)), rgb(pexor::render::kZoneInk)) << "panel " << p;
        EXPECT_EQ(picture->at(at.px(0.5), at.py(-0.25)), rgb(pexor::render::kZoneInk)) << "panel " << p;
        EXPECT_EQ(picture->at(at.px(0), at.py(0.75)), rgb(pexor::render::kLineInk)) << "panel " << p;
        // A point inside the square keeps the frame's fill: a zone is drawn as an outline and does
        // not cover what is in it.
        EXPECT_EQ(picture->at(at.px(0.25), at.py(0.25)), kFrameFill) << "panel " << p;
    }
}

// Each frame starts two objects that are never seen again: far more events
// than the list holds.
TEST(SheetWithZones, ListsAtMostItsBoundOfEventsAndSaysHowManyMore) {
    TempDir dir;
    std::vector<Frame> frames;
    // The last argument of box runs from 0 to 119 over the 60 frames without a repeat, even for
    // the persons and odd for the cars.
    for (int i = 0; i < 60; i++)
        frames.push_back({static_cast<uint64_t>(i + 1) * 1'000'000,
                          {box(0, "person", -0.9f, 0.9f, -0.8f, 0.8f, 2 * i), box(2, "car", 0.8f, 0.9f, 0.9f, 0.8f,
                                                                                     2 * i + 1)}});
    write_file(dir.file("many.jsonl"), capture_text(frames));
    write_file(dir.file("zones.json"), kSquareZones);
    const std::vector<std::string> expected = engine_lines(frames, dir.file("zones.json"));
    // Has to be strictly more than the bound, or there would be no closing line to check and the
    // slice of the expected list below would run past its end.
    ASSERT_GT(expected.size(), pexor::render::kEventLines);
    const ProcessResult rendered =
        run({render_path(), dir.file("many.jsonl"), "-o", dir.file("sheet.svg"), "--zones", dir.file("zones.json")});
    ASSERT_TRUE(rendered.exited && rendered.exit_status == 0) << rendered.err;
    const std::vector<std::string> listed = listed_events(read_file(dir.file("sheet.svg")));
    // The bound counts events only; the line that says how many were left out comes on top of it.
    // This is an ASSERT because the code below takes end() - 1 and back(), which need a list that
    // is not empty.
    ASSERT_EQ(listed.size(), pexor::render::kEventLines + 1);
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end() - 1),
              std::vector<std::string>(expected.begin(), expected.begin() + pexor::render::kEventLines));
    EXPECT_EQ(listed.back(), "... and " + std::to_string(expected.size() - pexor::render::kEventLines) + " more");
}

TEST(SheetWithZones, ADamagedZonesFileIsRefusedWithWhereItIsWrongAndNoSheet) {
    TempDir dir;
    write_file(dir.file("c.jsonl"), capture_text({{1, {box(0, "person", -0.5f, 0.5f, 0.5f, -0.5f)}}}));
    write_file(dir.file("zones.json"), "{\"zones\": [], \"colour\": 1}\n");
    const ProcessResult r =
        run({render_path(), dir.file("c.jsonl"), "-o", dir.file("sheet.svg"), "--zones", dir.file("zones.json")});
    EXPECT_TRUE(r.exited);
    // A damaged zones file counts as bad usage and gives status 2, whereas a damaged capture gives
    // 1.
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("pexor-render: --zones: " + dir.file("zones.json") + ":1:", 0), 0u) << r.err;
    EXPECT_EQ(read_file(dir.file("sheet.svg")), "");
}

struct DamagedCase {
    const char *name;
    std::string text;
    std::size_t line;
};

class DamagedCapture : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedCapture, IsRefusedWithTheFileAndLineAndNoSheetIsWritten) {
    TempDir dir;
    const std::string good = capture_text({{1, {box(0, "person", -0.5f, 0.5f, 0.5f, -0.5f)}}});
    const std::string path = dir.file("damaged.jsonl");
    write_file(path, good + good + GetParam().text);
    const ProcessResult r = run({render_path(), path, "-o", dir.file("sheet.svg")});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    const std::string prefix = "pexor-render: " + path + ":" + std::to_string(GetParam().line) + ": ";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Neither the sheet nor its temporary name may exist: a refused capture leaves no partial
    // output behind.
    EXPECT_NE(::access(dir.file("sheet.svg").c_str(), F_OK), 0);
    EXPECT_NE(::access(dir.file("sheet.svg.tmp").c_str(), F_OK), 0);
}

// The empty line is followed by a good one, so it stands inside the file rather than at its end.
// The last case is valid JSON that lacks only the bottom edge.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedCapture,
    ::testing::Values(DamagedCase{"CutOffLine", "{\"timestamp\":3,\"detections\":[{\"id\":1", 3},
                      DamagedCase{"NotJson", "hello\n", 3},
                      DamagedCase{"EmptyLineInside", "\n{\"timestamp\":4,\"detections\":[]}\n", 3},
                      DamagedCase{"MissingEdge",
                                  "{\"timestamp\":3,\"detections\":[{\"id\":1,\"class\":0,\"name\":\"a\","
                                  "\"score\":1,\"left\":0,\"top\":0,\"right\":0}]}\n",
                                  3}),
    [](const auto &info) { return std::string(info.param.name); });

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *message;  // start of the one line on standard error; empty: the usage text
};

class RenderUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(RenderUsage, IsRefusedWithStatusTwoAndNothingWritten) {
    TempDir dir;
    write_file(dir.file("c.jsonl"), capture_text({{1, {}}}));
    std::vector<std::string> argv = {render_path()};
    // The directory is known only when the test runs, so CAPTURE and OUT in the table stand for
    // paths in it. Every other argument is passed on as written.
    for (const auto &a : GetParam().args)
        argv.push_back(a == "CAPTURE" ? dir.file("c.jsonl") : a == "OUT" ? dir.file("out.svg") : a);
    const ProcessResult r = run(argv);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.rfind(GetParam().message[0] ? GetParam().message : "Usage: pexor-render ", 0), 0u) << r.err;
    EXPECT_NE(::access(dir.file("out.svg").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenderUsage,
    ::testing::Values(UsageCase{"NoOutput", {"CAPTURE"}, ""},
                      UsageCase{"UnknownFormat", {"CAPTURE", "-o", "OUT", "--format", "png"},
                                "pexor-render: invalid argument for --format: 'png'"},
                      UsageCase{"NoCapture", {"-o", "OUT"}, ""},
                      UsageCase{"OtherExtension", {"CAPTURE", "-o", "out.png"},
                                "pexor-render: the output's name must end in .svg or .html"},
                      UsageCase{"EveryZero", {"CAPTURE", "-o", "OUT", "--every", "0"},
                                "pexor-render: invalid argument for --every: '0'"},
                      UsageCase{"BackwardsRange", {"CAPTURE", "-o", "OUT", "--frames", "5-2"},
                                "pexor-render: invalid argument for --frames: '5-2'"}),
    [](const auto &info) { return std::string(info.param.name); });

// The range is well formed, so this is not a usage error: the status is 1, and the message gives
// the number of frames the capture has, here 2.
TEST(RenderRange, BeyondTheCaptureIsRefusedWithItsLength) {
    TempDir dir;
    write_file(dir.file("c.jsonl"), capture_text({{1, {}}, {2, {}}}));
    const ProcessResult r = run({render_path(), dir.file("c.jsonl"), "-o", dir.file("out.svg"), "--frames", "5-9"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "pexor-render: no frame in the range asked for; " + dir.file("c.jsonl") + " has 2\n");
}

// --- more panels than one sheet holds ---

std::size_t count_of_text(const std::string &text, const std::string &what) {
    // Counts matches that do not overlap. The text looked for must not be empty, since the step
    // would then be 0 and the loop would not end.
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}


struct FitCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *message;  // the start of standard error; empty: nothing on it
};

// Together the cases place the limit between 600 panels, which must be drawn whole, and 700, which
// must not. Without --every the program may choose a step itself and says so with status 0; a step
// the user asked for is not replaced but refused.
const FitCase kFitCases[] = {
    // 700 frames: every one its panel would make a sheet of 37,590 px.
    {"EveryFrameIsThinnedToFitAndSaysSo", {}, 0, "pexor-render: 700 panels are more than one sheet holds ("},
    {"ARangeThatFitsIsDrawnWhole", {"--frames", "1-600"}, 0, ""},
    {"AnEveryAskedForThatDoesNotFitIsRefusedNamingOneThatDoes", {"--every", "1"}, 1,
     "pexor-render: --every 1 gives 700 panels, more than one sheet holds ("},
};

class PanelsBeyondOneSheet : public ::testing::TestWithParam<FitCase> {};

TEST_P(PanelsBeyondOneSheet, GiveASheetThatRsvgDrawsOrARefusal) {
    if (!have_host_tool("rsvg-convert"))
        GTEST_SKIP() << "rsvg-convert is not installed (librsvg2-bin)";
    const FitCase &c = GetParam();
    TempDir dir;
    std::vector<Frame> frames(700);
    for (std::size_t i = 0; i < frames.size(); i++)
        frames[i] = {i, {box(2, "car", -0.5f, 0.5f, 0.5f, -0.5f)}};
    write_file(dir.file("c.jsonl"), capture_text(frames));
    std::vector<std::string> argv = {render_path(), dir.file("c.jsonl"), "-o", dir.file("out.svg")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run(argv);
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal;
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    if (c.message[0] == '\0') {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.message[0] == '\0' ? 0 : 1) << r.err;
    if (c.status != 0) {
        // The step it names fits.
        const std::size_t at = r.err.find("give --every ");
        ASSERT_NE(at, std::string::npos) << r.err;
        // The 13 is the length of the text searched for, and stoull stops at the first character
        // that is not a digit.
        const std::string every = std::to_string(std::stoull(r.err.substr(at + 13)));
        EXPECT_NE(::access(dir.file("out.svg").c_str(), F_OK), 0);
        // Replaces the step that was refused, which works because the refused case ends with the
        // value of --every. The second run writes the sheet that the checks after this block read.
        argv.back() = every;
        const ProcessResult again = run(argv);
        ASSERT_TRUE(again.exited && again.exit_status == 0) << again.err;
        EXPECT_EQ(again.err, "");
    }
    const std::string svg = read_file(dir.file("out.svg"));
    const std::size_t panels = count_of_text(svg, "class=\"caption\">frame ");
    // Thinning must not go further than needed: every second of 700 frames gives 350 panels and
    // passes, every third gives 234 and fails.
    EXPECT_GT(panels, 300u);
    const std::size_t in_all = r.err.find(" in all");
    // Only the message about thinning names a total, which must agree with the captions actually
    // drawn. The refused case is left out because r still holds its first run, not the one that
    // drew the sheet.
    if (c.status == 0 && in_all != std::string::npos) {
        EXPECT_NE(r.err.find(" " + std::to_string(panels) + " in all"), std::string::npos) << r.err;
    }
    const ProcessResult convert = run({"rsvg-convert", "-o", dir.file("out.png"), dir.file("out.svg")});
    EXPECT_TRUE(convert.exited && convert.exit_status == 0) << convert.err;
    const auto picture = read_png(dir.file("out.png"));
    ASSERT_TRUE(picture);
    // The largest height a cairo image surface can have, and cairo is what rsvg-convert draws
    // with.
    EXPECT_LE(picture->height, 32767u);
}

INSTANTIATE_TEST_SUITE_P(Table, PanelsBeyondOneSheet, ::testing::ValuesIn(kFitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- counts and ranges near the top of their type ---

struct CountCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::size_t panels;  // when it exits 0
};

class RenderCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(RenderCount, NeverWrapsTheFrameCounter) {
    TempDir dir;
    write_file(dir.file("c.jsonl"), capture_text({{1, {}}, {2, {}}, {3, {}}}));
    std::vector<std::string> argv = {render_path(), dir.file("c.jsonl"), "-o", dir.file("out.svg")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const ProcessResult r = run(argv);
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal << ": " << r.err;
    EXPECT_EQ(r.exit_status, GetParam().status) << r.err;
    if (GetParam().status == 0) {
        const std::string text = read_file(dir.file("out.svg"));
        // The first number is the length of the capture, the second how many of its frames got a
        // panel.
        EXPECT_NE(text.find("3 frames, " + std::to_string(GetParam().panels) + " shown"), std::string::npos);
    }
}

// 18446744073709551615 is 2^64 - 1. Stepping by it from frame 1 gives 2^64, which a 64-bit counter
// holds as 0, and 2 plus 18446744073709551614 does the same; a counter that wrapped would start
// over instead of ending. As the end of a range, it is a value no such counter can go beyond. One
// more no longer fits the type and is refused as bad usage with status 2, while a start that fits
// but lies past the capture gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, RenderCount,
    ::testing::Values(CountCase{"EveryLargestStep", {"--every", "18446744073709551615"}, 0, 1},
                      CountCase{"EveryLargestStepFromTheSecond", {"--frames", "2-", "--every", "18446744073709551614"},
                                0, 1},
                      CountCase{"EveryStepPastTheEnd", {"--frames", "2-", "--every", "2"}, 0, 1},
                      CountCase{"FramesFromTheLargest", {"--frames", "18446744073709551615-"}, 1, 0},
                      CountCase{"FramesToTheLargest", {"--frames", "3-18446744073709551615"}, 0, 1},
                      CountCase{"EveryPast64Bits", {"--every", "18446744073709551616"}, 2, 0},
                      CountCase{"FramesPast64Bits", {"--frames", "1-18446744073709551616"}, 2, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// --- hostile text on the sheet ---

struct HostileCase {
    const char *name;
    std::string class_name;  // as the JSON text of the capture holds it
    std::string file_name;
};

class HostileText : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileText, GivesAWellFormedSheetThatRsvgDraws) {
    if (!have_host_tool("xmllint") || !have_host_tool("rsvg-convert"))
        GTEST_SKIP() << "xmllint or rsvg-convert is not installed (libxml2-utils, librsvg2-bin)";
    TempDir dir;
    const std::string capture = dir.file(GetParam().file_name);
    // Written by hand instead of through capture_text, so that the escapes and raw bytes of the
    // class name reach the program exactly as the table gives them.
    write_file(capture, "{\"timestamp\":1,\"detections\":[{\"id\":1,\"class\":3,\"name\":\"" +
                            GetParam().class_name +
                            "\",\"score\":80,\"left\":-0.5,\"top\":0.5,\"right\":0.5,\"bottom\":-0.5}]}\n");
    // The same text goes through both kinds of output, since the SVG has to stay well formed alone
    // and inside the HTML page.
    for (const char *out : {"sheet.svg", "sheet.html"}) {
        const ProcessResult r = run({render_path(), capture, "-o", dir.file(out)});
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    }
    const ProcessResult lint = run({"xmllint", "--noout", dir.file("sheet.svg")});
    EXPECT_TRUE(lint.exited && lint.exit_status == 0 && lint.err.empty()) << lint.err;
    const std::string html = read_file(dir.file("sheet.html"));
    const std::size_t start = html.find("<svg "), end = html.find("</svg>");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos);
    write_file(dir.file("inline.svg"), html.substr(start, end + 6 - start));
    const ProcessResult inline_lint = run({"xmllint", "--noout", dir.file("inline.svg")});
    EXPECT_TRUE(inline_lint.exited && inline_lint.exit_status == 0 && inline_lint.err.empty()) << inline_lint.err;
    const ProcessResult convert = run({"rsvg-convert", "-o", dir.file("sheet.png"), dir.file("sheet.svg")});
    EXPECT_TRUE(convert.exited && convert.exit_status == 0) << convert.err;
}

// U+FFFE comes in as raw UTF-8 and U+FFFF as a JSON escape, and XML 1.0 allows neither. The
// control characters mix forbidden ones with the tab, which is allowed. The markup case holds an
// &amp; that is already escaped. The literal before evil is split because a hex escape takes every
// hex digit that follows it, and e is one.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileText,
    ::testing::Values(HostileCase{"NoncharacterFFFE", "a\xef\xbf\xbe", "c.jsonl"},
                      HostileCase{"NoncharacterFFFF", "\\uffff", "c.jsonl"},
                      HostileCase{"ControlCharacters", "\\u0001\\u001b[31m\\u007f\\t", "c.jsonl"},
                      HostileCase{"Markup", "]]><!-- &amp; <x/>", "c.jsonl"},
                      HostileCase{"BidiOverride", "\xe2\x80\xae" "evil", "c.jsonl"},
                      HostileCase{"FileNameNotUtf8", "person", "caf\xe9" "-\xff\xfe.jsonl"},
                      HostileCase{"FileNameWithMarkup", "person", "<a&b>'\".jsonl"},
                      HostileCase{"FileNameWithControls", "person", "a\x01\x1b" ".jsonl"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the per-class part and the timeline stay bounded ---

TEST(ManyClasses, GetSixteenLanesAndALegendThatWrapsWithinTheSheet) {
    if (!have_host_tool("rsvg-convert"))
        GTEST_SKIP() << "rsvg-convert is not installed (librsvg2-bin)";
    TempDir dir;
    // 80 classes, class c in 80 - c frames: the most frequent are 0, 1, ...
    std::vector<Frame> frames(80);
    // Frame i holds the classes 0 to 79 - i, once each: the first frame has all 80, the last only
    // class 0.
    for (std::size_t i = 0; i < frames.size(); i++) {
        frames[i].timestamp = i;
        for (int32_t c = 0; c < 80 - static_cast<int32_t>(i); c++)
            frames[i].detections.push_back(box(c, "class-number-" + std::to_string(c), -0.5f, 0.5f, 0.5f, -0.5f));
    }
    write_file(dir.file("c.jsonl"), capture_text(frames));
    const ProcessResult r = run({render_path(), dir.file("c.jsonl"), "-o", dir.file("out.svg"), "--frames", "1"});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    const std::string svg = read_file(dir.file("out.svg"));
    // Classes 0 to 14 get a lane each and the other 65 share the sixteenth. Those 65 are all
    // present once in the first frame, hence the maximum of 65 in the shared lane's label.
    EXPECT_EQ(count_of_text(svg, "<polyline "), 16u);
    EXPECT_NE(svg.find(">other (65 classes) (max 65)<"), std::string::npos);
    EXPECT_NE(svg.find(">class-number-14 (max 1)<"), std::string::npos);
    EXPECT_EQ(svg.find(">class-number-15 (max"), std::string::npos);
    EXPECT_NE(svg.find(">and 16 less frequent classes<"), std::string::npos);
    // Every legend entry within the sheet (the legend's text is 12 px, 7 px a
    // character as the layout counts them).
    const auto number_after = [&svg](const std::string &key, std::size_t from) {
        // A missing key gives -1, also when the start position is itself the result of a failed
        // search. The ASSERT on the width below catches that.
        const std::size_t at = svg.find(key, from);
        return at == std::string::npos ? -1.0 : std::stod(svg.substr(at + key.size()));
    };
    const double width = number_after("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"", 0);
    const double height = number_after("\" height=\"", svg.find("<svg "));
    ASSERT_GT(width, 0);
    std::size_t entries = 0;
    const std::string caption = "\" class=\"caption\">class-number-";
    for (std::size_t at = 0; (at = svg.find(caption, at)) != std::string::npos; at += caption.size()) {
        // The match begins at the end of the element's attributes, so the search goes backwards to
        // the start of the same element, where its position is read.
        const std::size_t start = svg.rfind("<text x=\"", at);
        const double x = number_after("<text x=\"", start), y = number_after("\" y=\"", start);
        // Steps back over the class-number- part of the pattern, so that the name is measured
        // whole: class-number-63 has 15 characters and counts as 105 px.
        const std::size_t name_start = at + caption.size() - std::string("class-number-").size();
        const std::size_t name_length = svg.find('<', name_start) - name_start;
        EXPECT_LE(x + 7.0 * static_cast<double>(name_length), width) << svg.substr(name_start, name_length);
        EXPECT_LT(y, height);
        entries++;
    }
    // The 64 entries and the 16 classes summed up in the last line make 80. The labels of the 15
    // lanes named after a class must not match the pattern, or there would be 79.
    EXPECT_EQ(entries, 64u);
    const ProcessResult convert = run({"rsvg-convert", "-o", dir.file("out.png"), dir.file("out.svg")});
    EXPECT_TRUE(convert.exited && convert.exit_status == 0) << convert.err;
}

TEST(LongCapture, IsDrawnInAtMostTwoThousandStepsAndRsvgDrawsIt) {
    if (!have_host_tool("rsvg-convert"))
        GTEST_SKIP() << "rsvg-convert is not installed (librsvg2-bin)";
    TempDir dir;
    std::vector<Frame> frames(100000);
    for (std::size_t i = 0; i < frames.size(); i++) {
        frames[i].timestamp = i;
        if (i % 7 == 0)
            frames[i].detections = {box(1, "bicycle", -0.5f, 0.5f, 0.5f, -0.5f)};
    }
    // 54321 is not a multiple of 7, so this frame would otherwise be empty. It is the only one
    // with more than one box, and a timeline that took samples or averages could miss it.
    frames[54321].detections.assign(5, box(1, "bicycle", -0.5f, 0.5f, 0.5f, -0.5f));
    write_file(dir.file("c.jsonl"), capture_text(frames));
    // A step as long as the capture leaves one panel, the first frame. The timeline still has to
    // cover all the frames, or the peak far behind the first one could not appear.
    const ProcessResult r =
        run({render_path(), dir.file("c.jsonl"), "-o", dir.file("out.svg"), "--every", "100000"});
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    const std::string svg = read_file(dir.file("out.svg"));
    const std::size_t start = svg.find("<polyline points=\"");
    ASSERT_NE(start, std::string::npos);
    // The 18 is the length of the text that opens the list, so the search finds the closing quote
    // and not the opening one.
    const std::string points = svg.substr(start, svg.find('"', start + 18) - start);
    // Each pair has one comma, and the tag in front of the list has none, so the commas count the
    // pairs.
    EXPECT_EQ(count_of_text(points, ","), 2 * kTimelinePointsForTest);
    // The step holding the frame with 5 is as high as the lane.
    EXPECT_NE(svg.find(">bicycle (max 5)<"), std::string::npos);
    // 1 MiB is about ten bytes for each of the 100000 frames, which leaves little room for output
    // that grows with every frame.
    EXPECT_LT(svg.size(), 1u << 20);
    const ProcessResult convert = run({"rsvg-convert", "-o", dir.file("out.png"), dir.file("out.svg")});
    EXPECT_TRUE(convert.exited && convert.exit_status == 0) << convert.err;
}

}  // namespace
}  // namespace pexor::test::render
