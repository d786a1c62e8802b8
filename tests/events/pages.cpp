// The examples of the manual pages are what the reader and the engine do:
// the zones file of pexor-zones(5) reads, and the events of pexor-events(5)
// are the engine's for the frames the page describes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events.hpp"
#include "files.hpp"
#include "paths.hpp"

namespace pexor::events {
namespace {

// The text of the first .EX ... .EE block after ".SH EXAMPLE", each line
// as man shows it ("\-" is "-"), lines joined where the page folds them: a
// line that starts with '{' starts a new one.
std::vector<std::string> example_of(const std::string &page) {
    const std::string text = pexor::test::read_file(pexor::test::source_dir() + "/man/" + page);
    const std::size_t section = text.find("\n.SH EXAMPLE\n");
    EXPECT_NE(section, std::string::npos) << page;
    const std::size_t from = text.find("\n.EX\n", section);
    const std::size_t to = text.find("\n.EE\n", from);
    EXPECT_NE(to, std::string::npos) << page;
    std::vector<std::string> lines;
    std::size_t at = from + 5;
    while (at < to) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        for (std::size_t dash = line.find("\\-"); dash != std::string::npos; dash = line.find("\\-", dash))
            line.replace(dash, 2, "-");
        if (lines.empty() || line.starts_with("{"))
            lines.push_back(line);
        else
            lines.back() += line;
        at = end + 1;
    }
    return lines;
}

Config zones_example() {
    const std::vector<std::string> lines = example_of("pexor-zones.5");
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    Config config;
    ConfigError error;
    EXPECT_TRUE(parse_config(text, "pexor-zones.5", &config, &error)) << describe(error);
    return config;
}

TEST(ManualPages, TheZonesExampleReadsAsItSays) {
    const Config config = zones_example();
    ASSERT_EQ(config.zones.size(), 1u);
    EXPECT_EQ(config.zones[0].name, "driveway");
    EXPECT_EQ(config.zones[0].loitering, 30.0);
    ASSERT_EQ(config.lines.size(), 1u);
    EXPECT_EQ(config.lines[0].name, "door");
    ASSERT_EQ(config.objects.classes.size(), 1u);
    EXPECT_EQ(config.objects.classes[0].min_score, 50u);
}

// The frames as the events page describes them: ten frames 0.1 s apart
// from 1000 s, one person (id 7) whose box is 0.25 wide with its lower edge
// at -0.5, walking from the right to the left; then an empty frame at
// 1004 s.
TEST(ManualPages, TheEventsExampleIsWhatTheEngineGivesForItsFrames) {
    Engine engine(zones_example());
    const double xs[] = {0.75, 0.625, 0.375, 0.25, 0.125, -0.125, -0.375, -0.625, -0.75, -0.875};
    const uint32_t scores[] = {70, 70, 75, 80, 80, 80, 75, 75, 70, 70};
    std::string out;
    uint64_t t = 1000000000;
    for (int i = 0; i < 10; i++, t += 100000) {
        capture::Frame f{t, {}};
        capture::Detection d;
        d.id = 7;
        d.det_class = 0;
        d.name = "person";
        d.score = scores[i];
        d.left = static_cast<float>(xs[i] - 0.125);
        d.right = static_cast<float>(xs[i] + 0.125);
        d.top = 0.25f;
        d.bottom = -0.5f;
        f.detections.push_back(d);
        for (const Event &e : engine.feed(f))
            append_json(out, e);
    }
    for (const Event &e : engine.feed(capture::Frame{1004000000, {}}))
        append_json(out, e);
    for (const Event &e : engine.finish())
        append_json(out, e);
    std::string page;
    for (const std::string &line : example_of("pexor-events.5"))
        page += line + "\n";
    EXPECT_EQ(out, page);
}

}  // namespace
}  // namespace pexor::events
