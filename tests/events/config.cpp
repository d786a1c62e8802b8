// The events' configuration: what a good file gives, and one row per way a
// file can be wrong, each with its file:line:column message.
#include <gtest/gtest.h>

#include <string>

#include "cases.hpp"
#include "events.hpp"
#include "files.hpp"
#include "unreadable_paths.hpp"

namespace pexor::events {
namespace {

using pexor::test::PrintTo;

// The path handed to parse_config only labels messages; the text comes from the string. The second
// zone and the line leave out optional keys on purpose, so the same text shows both the written
// values and the defaults.
TEST(Config, TheExampleGivesEveryValueAndTheDefaultsFillTheRest) {
    const std::string text = R"({"objects": {"min_frames": 2, "min_score": 0, "end_after": 2.0, "update_every": 5.0, "max_objects": 1024,
             "classes": {"person": {"min_score": 50}, "car": {}}},
 "zones": [{"name": "driveway", "points": [[-0.5, -1], [0.5, -1], [0.5, 0], [-0.5, 0]],
            "classes": ["person", "car"], "inertia": 3, "loitering": 30, "point": "bottom"},
           {"name": "porch", "points": [[0, 0], [1, 0], [0, 1]], "point": "centre"}],
 "lines": [{"name": "door", "from": [0, -1], "to": [0, 1], "classes": ["person"]}]})";
    Config c;
    ConfigError error;
    ASSERT_TRUE(parse_config(text, "zones.json", &c, &error)) << describe(error);
    EXPECT_EQ(c.objects.min_frames, 2u);
    EXPECT_EQ(c.objects.end_after, 2.0);
    EXPECT_EQ(c.objects.update_every, 5.0);
    EXPECT_EQ(c.objects.max_objects, 1024u);
    // The sizes are asserted before anything is indexed, since reading past the end of a vector
    // would be undefined behaviour instead of a failed test.
    ASSERT_EQ(c.objects.classes.size(), 2u);
    EXPECT_EQ(c.objects.classes[0].name, "car");  // sorted by name
    // The file gives "car" an empty rule, so it takes the general min_score of 0, while "person"
    // keeps its own 50.
    EXPECT_EQ(c.objects.classes[0].min_score, 0u);
    EXPECT_EQ(c.objects.classes[1].name, "person");
    EXPECT_EQ(c.objects.classes[1].min_score, 50u);
    ASSERT_EQ(c.zones.size(), 2u);
    EXPECT_EQ(c.zones[0].name, "driveway");
    ASSERT_EQ(c.zones[0].points.size(), 4u);
    EXPECT_EQ(c.zones[0].points[1].x, 0.5);
    EXPECT_EQ(c.zones[0].points[1].y, -1);
    // A zone's class list keeps the order of the file, unlike the class rules above, which are
    // written person first and come out car first.
    EXPECT_EQ(c.zones[0].classes, (std::vector<std::string>{"person", "car"}));
    EXPECT_EQ(c.zones[0].loitering, 30.0);
    // "porch" has no "inertia" key, so this 3 is the default, not the 3 written for "driveway".
    EXPECT_EQ(c.zones[1].inertia, 3u);
    EXPECT_FALSE(c.zones[1].loitering);
    EXPECT_EQ(c.zones[1].point, TestPoint::kCentre);
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].to.y, 1);
    EXPECT_EQ(c.lines[0].point, TestPoint::kBottom);
}

// A coordinate is rounded to float and then widened again. 0.1 becomes about 0.1000000015, so
// comparing with the plain literal 0.1 would fail. Detection boxes hold floats, and a box edge
// written with the same digits as a zone's edge then compares equal to it.
TEST(Config, CoordinatesAreTheFloatsABoxWouldHold) {
    Config c;
    ConfigError error;
    ASSERT_TRUE(parse_config(R"({"lines": [{"name": "a", "from": [0.1, -0.3], "to": [1, 1e-400]}]})", "z.json", &c,
                             &error))
        << describe(error);
    EXPECT_EQ(c.lines[0].from.x, static_cast<double>(0.1f));
    EXPECT_EQ(c.lines[0].from.y, static_cast<double>(-0.3f));
    EXPECT_EQ(c.lines[0].to.y, 0.0);  // below a double's range: 0
}

// "classes" stands before "min_score" in this text, so when "car" is read the general value is not
// known yet. The fallback to 40 therefore has to be settled after the whole object has been read.
TEST(Config, AClassWithoutItsOwnMinScoreTakesTheGeneralOneWhereverItStands) {
    Config c;
    ConfigError error;
    ASSERT_TRUE(parse_config(R"({"objects": {"classes": {"car": {}}, "min_score": 40}})", "z.json", &c, &error));
    ASSERT_EQ(c.objects.classes.size(), 1u);
    EXPECT_EQ(c.objects.classes[0].min_score, 40u);
}

struct Damaged {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits, as googletest requires of parameter names.
    const char *name;
    // A std::string and not a C string, because the NulByte row has a zero byte in its middle;
    // that row passes its length, 14, so that the text is not cut off there.
    std::string text;
    // Points and edges in these messages count from 1: RepeatedPoint has [1, 0] as its second and
    // fourth point and expects "points 2 and 4".
    std::string message;  // describe() of the error, the path being "z.json"
};

// `n` points of one row, [0, 0], [1, 0], ...
std::string many_points(int n) {
    std::string text;
    // All the points lie on the x axis and enclose no area. TooManyPoints still expects the
    // message about the count for 257 of them, so the count has to be checked before the shape.
    for (int i = 0; i < n; i++)
        text += (i ? ", [" : "[") + std::to_string(i) + ", 0]";
    return text;
}

// `n` lines named l0, l1, ...
std::string many_lines(int n) {
    std::string text;
    // The names differ so that the duplicate name check does not fire first. Eleven lines with
    // 1000000 objects give 11000000, over the limit of 10000000; ten would reach it exactly and be
    // allowed.
    for (int i = 0; i < n; i++)
        text += (i ? ", " : "") + std::string(R"({"name": "l)") + std::to_string(i) + R"(", "from": [0, 0], "to": [1, 0]})";
    return text;
}

// A valid zone outline, for rows whose fault lies elsewhere in the zone. It is 42 characters long
// and the columns expected after it depend on that: in UnknownZoneKey it fills columns 26 to 67,
// and after a comma and a blank the unknown key starts at 70. It has to stay above kDamaged, whose
// initialiser reads it.
const std::string kSquare = R"("points": [[0, 0], [1, 0], [1, 1], [0, 1]])";

// Lines and columns count from 1. A fault in a key points at the key's opening quote, a fault in a
// value at the value's first character: in WrongType the key "min_frames" starts at 14 and its
// value at 28. Something missing from a zone or line is reported at that object's opening brace,
// as in ZoneWithoutName at 12. Text that ends too early is reported one past its last character:
// UnfinishedObject has 11 characters and expects column 12.
const std::vector<Damaged> kDamaged = {
    {"NotJson", "zones", "z.json:1:1: expected a value, found 'z'"},
    {"Empty", "", "z.json:1:1: expected a value, found the end of the file"},
    {"TrailingGarbage", "{} x", "z.json:1:4: unexpected text after the configuration"},
    {"UnfinishedObject", "{\"zones\": [", "z.json:1:12: expected a value, found the end of the file"},
    {"NotAnObject", "[]", "z.json:1:1: the configuration must be an object, not an array"},
    {"UnknownTopKey", "{\n  \"zone\": []}",
     "z.json:2:3: unknown key \"zone\" in the configuration (known: objects, zones, lines)"},
    {"UnknownObjectsKey", R"({"objects": {"min_frame": 2}})",
     "z.json:1:14: unknown key \"min_frame\" in \"objects\" (known: min_frames, min_score, end_after, update_every, "
     "max_objects, classes)"},
    {"UnknownZoneKey", R"({"zones": [{"name": "a", )" + kSquare + R"(, "colour": 1}]})",
     "z.json:1:70: unknown key \"colour\" in a zone (known: name, points, classes, inertia, loitering, point)"},
    {"UnknownLineKey", R"({"lines": [{"name": "a", "from": [0, 0], "to": [1, 0], "direction": "in"}]})",
     "z.json:1:56: unknown key \"direction\" in a line (known: name, from, to, classes, point)"},
    {"UnknownClassRuleKey", R"({"objects": {"classes": {"car": {"score": 1}}}})",
     "z.json:1:34: unknown key \"score\" in a class's rule (known: min_score)"},
    {"DuplicateKey", R"({"lines": [], "lines": []})", "z.json:1:15: duplicate key \"lines\""},
    {"WrongType", R"({"objects": {"min_frames": "2"}})", "z.json:1:28: \"min_frames\" must be a number, not a string"},
    {"TooFewPoints", R"({"zones": [{"name": "a", "points": [[0, 0], [1, 0]]}]})",
     "z.json:1:36: a zone needs at least 3 points, not 2"},
    {"TooManyPoints", R"({"zones": [{"name": "a", "points": [)" + many_points(257) + "]}]}",
     "z.json:1:36: a zone has at most 256 points"},
    {"SelfCrossingPolygon", R"({"zones": [{"name": "a", "points": [[0, 0], [2, 2], [2, 0], [0, 1]]}]})",
     "z.json:1:36: the zone is not a simple polygon: edges 1 and 3 cross"},
    {"RepeatedPoint", R"({"zones": [{"name": "a", "points": [[0, 0], [1, 0], [1, 1], [1, 0]]}]})",
     "z.json:1:36: the zone is not a simple polygon: points 2 and 4 are the same"},
    {"NoArea", R"({"zones": [{"name": "a", "points": [[0, 0], [1, 0], [2, 0]]}]})",
     "z.json:1:36: the zone is not a simple polygon: the polygon has no area"},
    {"EdgeTurningBack", R"({"zones": [{"name": "a", "points": [[0, 0], [2, 0], [1, 0], [1, 1]]}]})",
     "z.json:1:36: the zone is not a simple polygon: edges 1 and 2 overlap"},
    {"CornerTouchingAnEdge", R"({"zones": [{"name": "a", "points": [[0, 0], [2, 0], [2, 2], [1, 0], [0, 2]]}]})",
     "z.json:1:36: the zone is not a simple polygon: edges 1 and 3 cross"},
    {"OverflowingCoordinate", R"({"zones": [{"name": "a", "points": [[0, 1e999], [1, 0], [1, 1]]}]})",
     "z.json:1:41: a number out of range"},
    {"OverflowingCoordinateWrittenBelowOne", R"({"zones": [{"name": "a", "points": [[0.5e999, 0], [1, 0], [1, 1]]}]})",
     "z.json:1:38: a number out of range"},
    {"OverflowingNegativeCoordinate", R"({"zones": [{"name": "a", "points": [[-0.9e400, 0], [1, 0], [1, 1]]}]})",
     "z.json:1:38: a number out of range"},
    {"OverflowingCoordinateOfManyDigitsAndANegativeExponent",
     R"({"zones": [{"name": "a", "points": [[1)" + std::string(400, '0') + R"(e-1, 0], [1, 0], [1, 1]]}]})",
     "z.json:1:38: a number out of range"},
    {"CoordinateOutOfRange", R"({"lines": [{"name": "a", "from": [0, 0], "to": [1001, 0]}]})",
     "z.json:1:49: a coordinate must be from -1000 to 1000"},
    {"PointOfOneNumber", R"({"lines": [{"name": "a", "from": [0], "to": [1, 0]}]})",
     "z.json:1:34: \"from\" must be two numbers, [x, y]"},
    {"NegativeTime", R"({"objects": {"end_after": -1}})",
     "z.json:1:27: \"end_after\" must be more than 0 and at most 1000000 seconds"},
    {"ZeroTime", R"({"zones": [{"name": "a", )" + kSquare + R"(, "loitering": 0}]})",
     "z.json:1:83: \"loitering\" must be more than 0 and at most 1000000 seconds"},
    {"TimeBelowAMicrosecond", R"({"objects": {"update_every": 1e-7}})",
     "z.json:1:30: \"update_every\" must be at least a microsecond (0.000001)"},
    {"MinFramesZero", R"({"objects": {"min_frames": 0}})",
     "z.json:1:28: \"min_frames\" must be a whole number from 1 to 10000"},
    {"MinFramesNotWhole", R"({"objects": {"min_frames": 1.5}})",
     "z.json:1:28: \"min_frames\" must be a whole number from 1 to 10000"},
    {"MaxObjectsTimesZonesAndLinesTooMany",
     R"({"objects": {"max_objects": 1000000}, "lines": [)" + many_lines(11) + "]}",
     "z.json:1:29: \"max_objects\" times the zones and lines (1000000 x 11) must be at most 10000000"},
    {"MaxObjectsZero", R"({"objects": {"max_objects": 0}})",
     "z.json:1:29: \"max_objects\" must be a whole number from 1 to 1000000"},
    {"MaxObjectsAbsurd", R"({"objects": {"max_objects": 1e12}})",
     "z.json:1:29: \"max_objects\" must be a whole number from 1 to 1000000"},
    {"InertiaZero", R"({"zones": [{"name": "a", )" + kSquare + R"(, "inertia": 0}]})",
     "z.json:1:81: \"inertia\" must be a whole number from 1 to 10000"},
    {"InertiaAbsurd", R"({"zones": [{"name": "a", )" + kSquare + R"(, "inertia": 100000}]})",
     "z.json:1:81: \"inertia\" must be a whole number from 1 to 10000"},
    {"DuplicateZoneNames", R"({"zones": [{"name": "a", )" + kSquare + R"(}, {"name": "a", )" + kSquare + "}]}",
     "z.json:1:80: the name \"a\" is taken by another zone or line"},
    {"ALineNamedAsAZone",
     R"({"zones": [{"name": "a", )" + kSquare + R"(}], "lines": [{"name": "a", "from": [0, 0], "to": [1, 0]}]})",
     "z.json:1:91: the name \"a\" is taken by another zone or line"},
    {"EmptyName", R"({"lines": [{"name": "", "from": [0, 0], "to": [1, 0]}]})",
     "z.json:1:21: a line's name \"\" must be 1 to 64 of the characters A-Z, a-z, 0-9, '_' and '-'"},
    {"NameWithATopicWildcard", R"({"zones": [{"name": "a/+", )" + kSquare + "}]}",
     "z.json:1:21: a zone's name \"a/+\" must be 1 to 64 of the characters A-Z, a-z, 0-9, '_' and '-'"},
    {"NameWithAQuote", R"({"zones": [{"name": "a\"b", )" + kSquare + "}]}",
     "z.json:1:21: a zone's name \"a\\\"b\" must be 1 to 64 of the characters A-Z, a-z, 0-9, '_' and '-'"},
    {"NameWithANewline", R"({"zones": [{"name": "a\nb", )" + kSquare + "}]}",
     "z.json:1:21: a zone's name \"a\\nb\" must be 1 to 64 of the characters A-Z, a-z, 0-9, '_' and '-'"},
    {"NameTooLong", R"({"zones": [{"name": ")" + std::string(65, 'n') + "\", " + kSquare + "}]}",
     "z.json:1:21: a zone's name \"" + std::string(40, 'n') +
         "...\" must be 1 to 64 of the characters A-Z, a-z, 0-9, '_' and '-'"},
    {"ZoneWithoutName", "{\"zones\": [{" + kSquare + "}]}", "z.json:1:12: a zone needs a \"name\""},
    {"LineWithoutTo", R"({"lines": [{"name": "a", "from": [0, 0]}]})", "z.json:1:12: a line needs \"from\" and \"to\""},
    {"LineOfZeroLength", R"({"lines": [{"name": "a", "from": [0.5, 0], "to": [0.5, 0]}]})",
     "z.json:1:12: the line \"a\" has no length (\"from\" is \"to\")"},
    {"EmptyClassName", R"({"lines": [{"name": "a", "from": [0, 0], "to": [1, 0], "classes": [""]}]})",
     "z.json:1:68: a class name must be 1 to 255 bytes"},
    {"DuplicateClassName", R"({"zones": [{"name": "a", )" + kSquare + R"(, "classes": ["car", "car"]}]})",
     "z.json:1:89: the class \"car\" is listed twice"},
    {"EmptyClassRuleName", R"({"objects": {"classes": {"": {"min_score": 1}}}})",
     "z.json:1:26: a class name must be 1 to 255 bytes"},
    {"OtherTestPoint", R"({"zones": [{"name": "a", )" + kSquare + R"(, "point": "center"}]})",
     "z.json:1:79: \"point\" must be \"bottom\" or \"centre\", not \"center\""},
    {"TooDeep", std::string(17, '[') + std::string(17, ']'), "z.json:1:17: nested deeper than 16 levels"},
    {"ControlCharacterInString", "{\"zones\": [{\"name\": \"a\tb\"}]}",
     "z.json:1:23: a control character in a string (byte 0x09)"},
    {"NotUtf8", "{\"zones\": [{\"name\": \"a\xff\"}]}", "z.json:1:23: a string that is not UTF-8 (byte 0xff)"},
    {"UnknownEscape", R"({"a\q": 1})", "z.json:1:4: unknown escape \\q"},
    {"UnknownEscapeBeforeANewline", "{\"a\\\n\": 1}", "z.json:1:4: unknown escape \\ before byte 0x0a"},
    {"UnknownEscapeBeforeAMultibyteCharacter", "{\"a\\\xc3\xa9\": 1}",
     "z.json:1:4: unknown escape \\ before byte 0xc3"},
    {"DuplicateKeyAmongMany", "{\"objects\": {" + [] {
         // Builds k0 to k1999, each followed by its value 0, and the row then repeats k1999. None
         // of them is a known key of "objects", yet the duplicate is what gets reported, so
         // duplicates have to be found before unknown keys are refused.
         std::string keys;
         // Each entry takes 8 characters plus its digits: 2000 x 8 + 10 + 180 + 2700 + 4000 =
         // 22890. With the 13 characters before the first key, the repeated one starts at column
         // 22904. Changing the number of keys changes that column.
         for (int i = 0; i < 2000; i++)
             keys += "\"k" + std::to_string(i) + "\": 0, ";
         return keys;
     }() + "\"k1999\": 0}}",
     "z.json:1:22904: duplicate key \"k1999\""},
    {"LoneSurrogate", R"({"zones": [{"name": "\udc00"}]})", "z.json:1:22: a lone low surrogate in \\u"},
    {"NulByte", std::string("{\"zones\"\0: []}", 14), "z.json:1:9: expected ':' after the key, found byte 0x00"},
    {"SecondLineColumnCountsCharacters", "{\"zones\": [\n{\"name\": \"\xc3\xa9\", " + kSquare + "}]}",
     "z.json:2:10: a zone's name \"\xc3\xa9\" must be 1 to 64 of the characters A-Z, a-z, 0-9, '_' and '-'"},
};

// Holds no state of its own; each row gets a fresh Config and ConfigError in the test body.
class DamagedConfig : public ::testing::TestWithParam<Damaged> {};

TEST_P(DamagedConfig, IsRefusedWithWhereAndWhy) {
    const Damaged &d = GetParam();
    Config c;
    // A mark set before the call. A parser that reset or replaced the caller's Config before it
    // met the fault would lose it.
    c.objects.min_frames = 77;
    ConfigError error;
    EXPECT_FALSE(parse_config(d.text, "z.json", &c, &error));
    // The whole text is compared, so rewording a message, or changing a list of known keys, means
    // changing the rows that quote it.
    EXPECT_EQ(describe(error), d.message);
    EXPECT_EQ(c.objects.min_frames, 77u) << "a refused file leaves the configuration as it was";
}

// The generator turns a row's name into the end of the test's name, as in
// Rows/DamagedConfig.IsRefusedWithWhereAndWhy/NotJson, so one row can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Rows, DamagedConfig, ::testing::ValuesIn(kDamaged),
                         [](const auto &info) { return std::string(info.param.name); });

// Unlike parse_config, read_config takes a path and opens the file itself; it reports through the
// same Config and ConfigError pair.
TEST(ConfigFile, AGoodFileIsRead) {
    pexor::test::TempDir dir;
    const std::string path = dir.file("zones.json");
    pexor::test::write_file(path, R"({"objects": {"min_frames": 4}})");
    Config c;
    ConfigError error;
    ASSERT_TRUE(read_config(path, &c, &error)) << describe(error);
    EXPECT_EQ(c.objects.min_frames, 4u);
}

TEST(ConfigFile, AFaultInAFileNamesTheFile) {
    pexor::test::TempDir dir;
    const std::string path = dir.file("zones.json");
    pexor::test::write_file(path, "{\n\"objects\": 1}");
    Config c;
    ConfigError error;
    EXPECT_FALSE(read_config(path, &c, &error));
    EXPECT_EQ(describe(error), path + ":2:12: \"objects\" must be an object, not a number");
}

// Tries both sides of the bound: two bytes over it is refused, exactly at it is read.
TEST(ConfigFile, AFileLargerThanTheBoundIsRefusedUnread) {
    pexor::test::TempDir dir;
    const std::string path = dir.file("zones.json");
    // Valid JSON but for its size: spaces after an empty object.
    pexor::test::write_file(path, "{}" + std::string(kMaxConfigBytes, ' '));
    Config c;
    ConfigError error;
    EXPECT_FALSE(read_config(path, &c, &error));
    // The message has no line or column, as the refusal concerns the file's size and not a place
    // in its text.
    EXPECT_EQ(describe(error), path + ": larger than 1048576 bytes");
    // Two characters of object and kMaxConfigBytes - 2 blanks make exactly 1048576 bytes, so the
    // bound itself is allowed. Blanks after the object are not trailing garbage.
    pexor::test::write_file(path, "{}" + std::string(kMaxConfigBytes - 2, ' '));
    EXPECT_TRUE(read_config(path, &c, &error)) << describe(error);
}

TEST(ConfigFile, WhatIsNotARegularReadableFileIsRefusedWithoutWaiting) {
    pexor::test::TempDir dir;
    // The text handed over, an empty object, is a good configuration by itself, so a refusal has
    // to come from the path and not from what would be parsed.
    for (const pexor::test::UnreadablePath &u : pexor::test::unreadable_paths(dir, "{}")) {
        if (u.run_as)
            continue;  // root reads any file: nothing to refuse in this process
        Config c;
        ConfigError error;
        // EXPECT and not ASSERT, so one failing path does not hide the others; the name streamed
        // after it tells which one failed.
        EXPECT_FALSE(read_config(u.path, &c, &error)) << u.name;
        // As with the size bound, the path is followed directly by the reason, without a line or
        // column.
        EXPECT_EQ(describe(error), u.path + ": " + u.reason) << u.name;
    }
}

}  // namespace
}  // namespace pexor::events
