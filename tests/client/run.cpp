// pexor-client as a subprocess against the service stand-in on a private
// bus: its command line, its reports through the logger stand-in, its output
// file and its failure messages.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cases.hpp"
#include "client_run.hpp"
#include "files.hpp"
#include "lines.hpp"
#include "paths.hpp"
#include "pexor_bus.hpp"
#include "scene.hpp"
#include "sim.hpp"
#include "subprocess.hpp"

namespace pexor::test::client {
namespace {

using pexor::test::PrintTo;

// The client run prints this on standard output and not through the logger, so the tests look for
// it in r.out and not among the reports.
const std::string kEndOfStream =
    "[PEXOR Subscriber INFO]: No data received from service, stop listening and teardown.\n";
// The wildcard's id is shown signed, as -1. The text is compared exactly, so the order of the
// lines counts too.
const std::string kClassListing =
    "The following classes are available:\n"
    "Class[1] = person\n"
    "Class[2] = car\n"
    "Class[-1] = wildcard\n";

// The usage shows the path the client was started with, hence the parameter. The rest is compared
// byte for byte and has to follow the client's text exactly, spacing included.
std::string usage_text(const std::string &program) {
    return "Usage:\n  " + program +
           " [options]...\n\nOptions are:\n"
           "  -v [<level>]     Set application debug level\n"
           "  -e               Receive data even if no hits are found\n"
           "  -t               Store all detections to file\n"
           "                   format <pexor_test_output>\n"
           "  -o               Output format: normalized (default) | <width>x<height>\n"
           "  -c channel       Select input channel to subcribe to detections for\n"
           "  -h               Print this help\n\n";
}

// The stream holds no frame at all, so what is left is the output that each normal run has in
// common: the class listing, the end of the stream and the teardown.
TEST(ClientRun, ListsTheClassesWithSignedIdsReportsTheEndOfTheStreamAndExitsZero) {
    TempDir dir;
    Sim sim(dir, {}, std::string());
    ASSERT_TRUE(sim.ready());
    ProcessResult r = run_client({}, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kClassListing + kEndOfStream);
    // Teardown without an output file: only "Teardown".
    EXPECT_EQ(reports(r.err), (std::vector<Report>{info("teardown_callback", "Teardown")}));
    // The record is compared as one string, which fixes the order as well: the classes are asked
    // for first, then the subscription is made, each once.
    EXPECT_EQ(sim.record(), "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\n");
}

// --- the command line as the service sees it ---

struct ServiceCase {
    const char *name;
    std::vector<std::string> args;
    const char *subscribe;  // the SubscribeSocket line the service records
};

class ClientOptionsReachTheService : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ClientOptionsReachTheService, AsChannelAndEmptyHitsValue) {
    TempDir dir;
    Sim sim(dir, {}, std::string());
    ASSERT_TRUE(sim.ready());
    ProcessResult r = run_client(GetParam().args, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // Just the subscription line differs between the cases. The exact comparison also shows that
    // no option causes a further request.
    EXPECT_EQ(sim.record(), std::string("Get ObjectClasses\n") + GetParam().subscribe + "\n");
    EXPECT_EQ(r.out, kClassListing + kEndOfStream);
}

// Text that is not a number gives channel 0, and a repeated -c takes the last value. Options after
// a stray word still count, as in "stray -e -c 2". The level of -v is read only when attached, so
// in "-v 5 -c 4" the 5 is a stray word and the channel is still 4.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientOptionsReachTheService,
    ::testing::Values(
        ServiceCase{"NoOptions", {}, "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0"},
        ServiceCase{"Channel3", {"-c", "3"}, "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=3"},
        ServiceCase{"ChannelAttached", {"-c12"}, "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=12"},
        ServiceCase{"ChannelNegative", {"-c", "-5"}, "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=-5"},
        ServiceCase{"ChannelNotANumberIsZero", {"-c", "abc"}, "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0"},
        ServiceCase{"LastChannelCounts", {"-c3", "-c", "7"}, "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=7"},
        ServiceCase{"EmptyHits", {"-e"}, "SubscribeSocket RECEIVE_EMPTY_HITS=1 channel=0"},
        ServiceCase{"FileOptionAndNonOptionsIgnored",
                    {"-f", "whatever", "stray", "-e", "-c", "2"},
                    "SubscribeSocket RECEIVE_EMPTY_HITS=1 channel=2"},
        ServiceCase{"SeparateVerbosityWordIsANonOption",
                    {"-v", "5", "-c", "4"},
                    "SubscribeSocket RECEIVE_EMPTY_HITS=0 channel=4"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- reports through the logger ---

// Two frames: one with a detection, one without.
const std::string kTwoFrames =
    framed_scene(1000, {{-0.5f, 0.5f, 0.5f, -0.5f, 7, 2, 90}}) + framed_scene(2000, {});

// A frame's count line comes before the reports of its detections, and a frame without detections
// still gets one.
const Report kFrame1 = info("get_detections_callback", "[timestamp 1000]: 1 detections!");
const Report kFrame2 = info("get_detections_callback", "[timestamp 2000]: 0 detections!");
// Normalized edges are printed as they were sent, with six decimals and without mapping.
const Report kNormalized =
    info("report_normalized_detections",
         "[#0] ID = 7. left = -0.500000. top = 0.500000. right = 0.500000. bottom = -0.500000. "
         "score = 90. class[2] = car.");
// The same box on 640x480. The x edges map as (x + 1) / 2 * width, so -0.5 gives 160 and 0.5 gives
// 480. The y axis is turned over, (1 - y) / 2 * height, so top 0.5 gives 120 and bottom -0.5 gives
// 360.
const Report kScaled = info("report_scaled_detections",
                            "[#0] ID = 7. left = 160. top = 120. right = 480. bottom = 360. score = 90. "
                            "class[2] = car.");
// The two format errors come from different functions: text that cannot be read as a format is
// reported by the callback itself, while a size that was read but is not allowed is reported by
// the scaling step.
const Report kWrong = error("get_detections_callback", "Wrong format");
const Report kIllegal = error("report_scaled_detections", "Illegal format");
const Report kTeardown = info("teardown_callback", "Teardown");
// Stands for a backtrace in the list of reports. In the table it comes directly after the error it
// belongs to, and information lines have none.
const Report kBt = backtrace();

struct ReportCase {
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The complete list in order. An empty list means that the logger wrote nothing, the teardown
    // included.
    std::vector<Report> expected;
};

class ClientReportsFrames : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ClientReportsFrames, AsTheOptionsAndLoggerSettingsSay) {
    TempDir dir;
    Sim sim(dir, {}, kTwoFrames);
    ASSERT_TRUE(sim.ready());
    ProcessResult r = run_client(GetParam().args, dir.path(), GetParam().env);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // Comparing whole lists catches a report too many or out of place as well as a missing one.
    EXPECT_EQ(reports(r.err), GetParam().expected) << r.err;
    // The class listing and the end of the stream do not pass through the logger, so they stay the
    // same at every level in the table, even at -3 where no report is left.
    EXPECT_EQ(r.out, kClassListing + kEndOfStream);
}

// These lists copy the reports above while the constants of this file are being initialised, which
// happens from top to bottom. They must stay below the reports they name.
const std::vector<Report> kNormalizedRun = {kFrame1, kNormalized, kFrame2, kTeardown};
const std::vector<Report> kScaledRun = {kFrame1, kScaled, kFrame2, kTeardown};
// The format errors are reported once per frame and not per detection, so the empty second frame
// gets one too.
const std::vector<Report> kWrongRun = {kFrame1, kWrong, kFrame2, kWrong, kTeardown};
const std::vector<Report> kIllegalRun = {kFrame1, kIllegal, kFrame2, kIllegal, kTeardown};

// A pixel size is two numbers around a small x, and text after the second number is ignored. A -1
// on either side reads as a number and is therefore illegal, not wrong. The last -o replaces the
// earlier one completely, in both directions. Level -1 drops information but keeps errors and
// their backtraces, -2 still keeps errors, and -3 drops everything, even with LOGGER_BACKTRACE set
// to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientReportsFrames,
    ::testing::Values(
        ReportCase{"NormalizedByDefault", {}, {}, kNormalizedRun},
        ReportCase{"NormalizedByName", {"-o", "normalized"}, {}, kNormalizedRun},
        ReportCase{"PixelSize", {"-o", "640x480"}, {}, kScaledRun},
        ReportCase{"PixelSizeWithTrailingText", {"-o", "640x480junk"}, {}, kScaledRun},
        ReportCase{"OnlyOneNumberIsWrong", {"-o", "640"}, {}, kWrongRun},
        ReportCase{"NoNumberIsWrong", {"-o", "abc"}, {}, kWrongRun},
        ReportCase{"CapitalXIsWrong", {"-o", "640X480"}, {}, kWrongRun},
        ReportCase{"NameIsCaseSensitive", {"-o", "Normalized"}, {}, kWrongRun},
        ReportCase{"WidthMinusOneIsIllegal", {"-o", "-1x480"}, {}, kIllegalRun},
        ReportCase{"HeightMinusOneIsIllegal", {"-o", "640x-1"}, {}, kIllegalRun},
        ReportCase{"LastOutputFormatCounts", {"-o", "640x480", "-o", "normalized"}, {}, kNormalizedRun},
        ReportCase{"WrongAfterPixelSize", {"-o", "640x480", "-o", "abc"}, {}, kWrongRun},
        ReportCase{"PixelSizeAfterWrong", {"-o", "abc", "-o", "640x480"}, {}, kScaledRun},
        ReportCase{"WrongFormatWithBacktrace",
                   {"-o", "abc"},
                   {{"LOGGER_BACKTRACE", "1"}},
                   {kFrame1, kWrong, kBt, kFrame2, kWrong, kBt, kTeardown}},
        ReportCase{"IllegalFormatWithBacktrace",
                   {"-o", "-1x480"},
                   {{"LOGGER_BACKTRACE", "1"}},
                   {kFrame1, kIllegal, kBt, kFrame2, kIllegal, kBt, kTeardown}},
        ReportCase{"BacktraceZeroGivesNone", {"-o", "abc"}, {{"LOGGER_BACKTRACE", "0"}}, kWrongRun},
        ReportCase{"VerbosityAloneIsLevelOne", {"-v"}, {}, kNormalizedRun},
        ReportCase{"VerbosityFive", {"-v5"}, {}, kNormalizedRun},
        ReportCase{"VerbosityNotANumberIsZero", {"-vx"}, {}, kNormalizedRun},
        ReportCase{"LevelMinusOneHidesInformation", {"-v-1"}, {}, {}},
        ReportCase{"LevelMinusOneStillReportsWrongFormat", {"-v-1", "-o", "abc"}, {}, {kWrong, kWrong}},
        ReportCase{"LevelMinusOneStillReportsIllegalFormatWithBacktrace",
                   {"-v-1", "-o", "-1x480"},
                   {{"LOGGER_BACKTRACE", "1"}},
                   {kIllegal, kBt, kIllegal, kBt}},
        ReportCase{"LevelMinusTwoIsTheErrorLevel", {"-v-2", "-o", "abc"}, {}, {kWrong, kWrong}},
        ReportCase{"LevelMinusThreeReportsNothing",
                   {"-v-3", "-o", "abc"},
                   {{"LOGGER_BACKTRACE", "1"}},
                   {}}),
    [](const auto &info) { return std::string(info.param.name); });

// --- pixel mapping ---

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct PixelCase {
    const char *name;
    const char *size;
    // The table gives the four edges, in the order left, top, right, bottom. The test fills in the
    // rest.
    Det box;
    // Pasted into the expected report as it stands, without the final full stop, which the test
    // adds.
    const char *edges;  // "left = ... bottom = N"
};

class ClientScalesBoxes : public ::testing::TestWithParam<PixelCase> {};

TEST_P(ClientScalesBoxes, ToRoundedSaturatedUnclippedPixels) {
    TempDir dir;
    // The parameter is const, so the test works on a copy. Id, class and score are the same for
    // all cases, which leaves the edges as the one thing that varies.
    Det box = GetParam().box;
    box.id = 1;
    box.det_class = 1;
    box.score = 5;
    Sim sim(dir, {}, framed_scene(1, {box}));
    ASSERT_TRUE(sim.ready());
    ProcessResult r = run_client({"-o", GetParam().size}, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    const std::vector<Report> expected = {
        info("get_detections_callback", "[timestamp 1]: 1 detections!"),
        info("report_scaled_detections",
             std::string("[#0] ID = 1. ") + GetParam().edges + ". score = 5. class[1] = person."),
        kTeardown};
    EXPECT_EQ(reports(r.err), expected) << r.err;
}

// Zero edges on 3x5 land on 1.5 and 2.5 and give 2 and 3, where rounding to even would give 2 and
// 2. A right edge of 1.5 on width 640 gives 800, beyond the image, while a left edge of -1.5 gives
// -160 and is held at 0. The upper limit is 4294967295, the largest 32-bit unsigned value.
// 16777217 has no exact float, so the width becomes 16777216. NaN gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientScalesBoxes,
    ::testing::Values(
        PixelCase{"HalfBox", "640x480", {-0.5f, 0.5f, 0.5f, -0.5f}, "left = 160. top = 120. right = 480. bottom = 360"},
        PixelCase{"FullFrame", "640x480", {-1.f, 1.f, 1.f, -1.f}, "left = 0. top = 0. right = 640. bottom = 480"},
        PixelCase{"PartlyOutsideIsNotClipped", "640x480", {-1.5f, 1.5f, 1.5f, -1.5f},
                  "left = 0. top = 0. right = 800. bottom = 600"},
        PixelCase{"HalvesRoundAwayFromZero", "3x5", {0.f, 0.f, 0.f, 0.f}, "left = 2. top = 3. right = 2. bottom = 3"},
        PixelCase{"SizeGoesThroughSinglePrecision", "16777217x1", {1.f, 1.f, 1.f, 1.f},
                  "left = 16777216. top = 0. right = 16777216. bottom = 0"},
        PixelCase{"NegativeSizeSaturatesAtZero", "-640x480", {-0.5f, 0.5f, 0.5f, -0.5f},
                  "left = 0. top = 120. right = 0. bottom = 360"},
        PixelCase{"HugeEdgesSaturate", "640x480", {1e30f, 1e30f, -1e30f, -1e30f},
                  "left = 4294967295. top = 0. right = 0. bottom = 4294967295"},
        PixelCase{"InfiniteEdgesSaturate", "640x480", {kInf, -kInf, -kInf, kInf},
                  "left = 4294967295. top = 4294967295. right = 0. bottom = 0"},
        PixelCase{"NaNEdgesGiveZero", "640x480", {kNaN, kNaN, kNaN, kNaN},
                  "left = 0. top = 0. right = 0. bottom = 0"}),
    [](const auto &info) { return std::string(info.param.name); });

// The first detection carries edges alone and is reported with id -1, class -1 and score 0. Its
// class name is None although the listing calls -1 wildcard. The second has a class that the
// listing does not contain, which also gives None but keeps its number 99.
TEST(ClientReports, ShowMinusOneAndNoneForMissingIdsAndUnknownClasses) {
    TempDir dir;
    Sim sim(dir, {}, framed_scene(5, {{0.f, 0.f, 0.f, 0.f}, {0.f, 0.f, 0.f, 0.f, 3, 99, 1}}));
    ASSERT_TRUE(sim.ready());
    // Both runs use the same service, which delivers the frame to each new client.
    for (const char *size : {"normalized", "640x480"}) {
        ProcessResult r = run_client({"-o", size}, dir.path());
        ASSERT_TRUE(r.exited) << r.err;
        const std::vector<Report> got = reports(r.err);
        // One count line, two detections and the teardown. This has to stop the test when it
        // fails, because the lines below index into the list.
        ASSERT_EQ(got.size(), 4u) << r.err;
        // The centre of the picture, 0, maps to (0 + 1) / 2 * 640 = 320 and (1 - 0) / 2 * 480 =
        // 240.
        const std::string edges = std::string(size) == "normalized"
                                      ? "left = 0.000000. top = 0.000000. right = 0.000000. bottom = 0.000000"
                                      : "left = 320. top = 240. right = 320. bottom = 240";
        EXPECT_EQ(got[1].message, "[#0] ID = -1. " + edges + ". score = 0. class[-1] = None.") << size;
        EXPECT_EQ(got[2].message, "[#1] ID = 3. " + edges + ". score = 1. class[99] = None.") << size;
    }
}

// Class names are looked up only for reports that are made (and for every
// line of the output file). gdb counts the calls of the lookup in the real
// client without changing it.
struct LookupCase {
    const char *name;
    std::vector<std::string> args;
    // How often the lookup function is entered over the whole run, both frames together.
    int lookups;
};

class ClientLooksUpClassNames : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ClientLooksUpClassNames, OnlyForReportsThatAreMade) {
    if (!have_gdb())
        GTEST_SKIP() << "gdb is not installed";
    TempDir dir;
    // Two detections in the first frame and one in the second, so one lookup for each detection
    // makes 3.
    Sim sim(dir, {}, framed_scene(1, {{0.f, 0.f, 0.f, 0.f, 1, 1, 1}, {0.f, 0.f, 0.f, 0.f, 2, 2, 2}}) +
                         framed_scene(2, {{0.f, 0.f, 0.f, 0.f, 3, 1, 3}}));
    ASSERT_TRUE(sim.ready());
    // The function is in a shared library that is not loaded before "run", so the breakpoint must
    // be allowed to stay pending. A dprintf prints its text and lets the program go on, so the
    // client is not held up at each call.
    const Subprocess::Options options =
        under_gdb(client_options(GetParam().args, dir.path()),
                  {"set breakpoint pending on", "dprintf pexor_subscriber_det_class_string,\"LOOKUP\\n\"", "run"});
    Subprocess run(options);
    // The limit is longer than for plain runs because gdb has to start and load the program first.
    ProcessResult r = run.wait(60s);
    ASSERT_TRUE(r.exited && !r.timed_out) << r.out << r.err;
    // This is gdb's message for exit status 0. Without it, a client that died early would pass the
    // cases that expect no lookup.
    ASSERT_NE(r.out.find("exited normally"), std::string::npos) << r.out << r.err;
    // The line break is part of the search text, so an echo of the dprintf command, where it is
    // written as a backslash and an n, is not counted.
    EXPECT_EQ(count_of(r.out, "LOOKUP\n"), static_cast<std::size_t>(GetParam().lookups)) << r.out;
}

// Writing the file needs the names at any level, so -t gives 3 even at -3. Without the file, a
// hidden report costs no lookup, and neither does a format that ends in an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientLooksUpClassNames,
    ::testing::Values(LookupCase{"NormalizedReports", {}, 3},
                      LookupCase{"ScaledReports", {"-o", "640x480"}, 3},
                      LookupCase{"OutputFile", {"-t"}, 3},
                      LookupCase{"OutputFileAtLevelMinusThree", {"-t", "-v-3"}, 3},
                      LookupCase{"NormalizedAtLevelMinusOne", {"-v-1"}, 0},
                      LookupCase{"ScaledAtLevelMinusOne", {"-v-1", "-o", "640x480"}, 0},
                      LookupCase{"ScaledAtLevelMinusThree", {"-v-3", "-o", "640x480"}, 0},
                      LookupCase{"WrongFormat", {"-o", "abc"}, 0},
                      LookupCase{"IllegalFormat", {"-o", "-1x480"}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the output file ---

const std::string kFileStream =
    framed_scene(1000, {{-0.5f, 0.5f, 0.5f, -0.5f, 7, 2, 90},
                        {0.25f, -0.125f, 1.f, -1.f},
                        {0.f, 0.f, 0.f, 0.f, 3, 99, 1}}) +
    framed_scene(18446744073709551615ULL, {});

// Each frame ends with an empty line, also when it has no detections. The second timestamp is the
// largest unsigned 64-bit value and would show as -1 if it were printed signed.
const std::string kFileText =
    "timestamp 1000. detections = 3.\n"
    "id = 7. left = -0.500000. top = 0.500000. right = 0.500000. bottom = -0.500000. score = 90. class[2] = car.\n"
    "id = -1. left = 0.250000. top = -0.125000. right = 1.000000. bottom = -1.000000. score = 0. class[-1] = None.\n"
    "id = 3. left = 0.000000. top = 0.000000. right = 0.000000. bottom = 0.000000. score = 1. class[99] = None.\n"
    "\n"
    "timestamp 18446744073709551615. detections = 0.\n"
    "\n";

struct FileCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<Report> expected;
};

class ClientOutputFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ClientOutputFile, HoldsEveryFrameNormalizedAndNothingIsReportedButTheTeardown) {
    TempDir dir;
    // An earlier file is put in place first, so a client that appended to it would fail the
    // comparison.
    write_file(dir.file("pexor_test_output"), "old contents that must go\n");
    Sim sim(dir, {}, kFileStream);
    ASSERT_TRUE(sim.ready());
    ProcessResult r = run_client(GetParam().args, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // One expected text serves all cases, since neither -o nor the logger level may change what is
    // written.
    EXPECT_EQ(read_file(dir.file("pexor_test_output")), kFileText);
    EXPECT_EQ(reports(r.err), GetParam().expected) << r.err;
    EXPECT_EQ(r.out, kClassListing + kEndOfStream);
}

// Closing the file is reported before the final teardown line, and it appears only in runs that
// wrote one.
const std::vector<Report> kFileTeardown = {info("teardown_callback", "closed file pexor_test_output"),
                                           kTeardown};

// With -t the frames go to the file instead of the reports, so a wrong or illegal -o does not show
// up as an error. At level -3 the teardown lines go as well, but the file is still complete.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientOutputFile,
    ::testing::Values(FileCase{"Normalized", {"-t"}, kFileTeardown},
                      FileCase{"WrongFormatIsNeverReported", {"-t", "-o", "abc"}, kFileTeardown},
                      FileCase{"PixelSizeIsNotApplied", {"-o", "640x480", "-t"}, kFileTeardown},
                      FileCase{"IllegalSizeIsNeverReported", {"-t", "-o", "-1x2"}, kFileTeardown},
                      FileCase{"WrittenAlsoWhenNothingIsReported", {"-t", "-v-3"}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ClientOutputFile, HoldsEveryDeliveredFrameWhileTheStreamIsStillOpen) {
    TempDir dir;
    // The service keeps the stream open, so the text cannot reach the file merely because the
    // client closes it at the end. The frames must be written out as they arrive.
    Sim sim(dir, {"--keep-open"}, kFileStream);
    ASSERT_TRUE(sim.ready());
    Subprocess client(client_options({"-t"}, dir.path()));
    // The file is polled because nothing tells the test when a frame has been written. The loop
    // ends at the first match or after 10 seconds, and the check after it then reports the
    // difference.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(dir.file("pexor_test_output")) != kFileText && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(dir.file("pexor_test_output")), kFileText);
    // The stream does not end by itself here, so the client is stopped by a signal. That must
    // still be an orderly end with status 0, and the file must be the same afterwards.
    client.send_signal(SIGINT);
    ProcessResult r = client.wait(10s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(dir.file("pexor_test_output")), kFileText);
}

// Started with standard descriptors closed, as a supervisor may: the output
// file must not take one of them, or the class listing and the library's
// lines would end up in it.
struct ClosedStreamsCase {
    const char *name;
    // Descriptor numbers: 0 is standard input, 1 standard output, 2 standard error.
    std::vector<int> closed;
};

class ClientStartedWithStandardStreamsClosed : public ::testing::TestWithParam<ClosedStreamsCase> {};

TEST_P(ClientStartedWithStandardStreamsClosed, WritesOnlyTheFramesToTheOutputFile) {
    TempDir dir;
    Sim sim(dir, {}, kFileStream);
    ASSERT_TRUE(sim.ready());
    Subprocess::Options options = client_options({"-t"}, dir.path());
    // Opening a file takes the lowest free descriptor. With 1 closed, the output file could become
    // descriptor 1, and everything printed on standard output would be written between the frames.
    options.closed = GetParam().closed;
    Subprocess client(options);
    ProcessResult r = client.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // The file is what counts here. The client's own output is not compared, because its streams
    // may be closed.
    EXPECT_EQ(read_file(dir.file("pexor_test_output")), kFileText);
    EXPECT_EQ(sim.record(), "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=0\n");
}

// The sets differ in which number is free first. With 0 and 1 both closed, the first file opened
// gets 0 and the next gets 1, so filling a single gap is not enough to protect standard output.
INSTANTIATE_TEST_SUITE_P(Table, ClientStartedWithStandardStreamsClosed,
                         ::testing::Values(ClosedStreamsCase{"Stdout", {1}},
                                           ClosedStreamsCase{"StdoutAndStderr", {1, 2}},
                                           ClosedStreamsCase{"StdinAndStdout", {0, 1}},
                                           ClosedStreamsCase{"All", {0, 1, 2}}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- failures ---

struct FailureCase {
    const char *name;
    // When false, no service is started, and sim_args and record are not used.
    bool with_service;
    std::vector<std::string> sim_args;
    std::vector<std::string> client_args;
    bool output_path_is_a_directory;
    const char *out;           // the client's standard output, exactly
    const char *record;        // what the service received
    const char *library_line;  // a line the library writes on standard error, or ""
};

class ClientFailure : public ::testing::TestWithParam<FailureCase> {};

// The exit status is 0 even for failures, so a caller has to read standard output to notice them.
// That is why the text is compared exactly.
TEST_P(ClientFailure, IsReportedOnStandardOutputAndTheRunEndsWithStatusZero) {
    const FailureCase &c = GetParam();
    TempDir dir;
    if (c.output_path_is_a_directory) {
        // A directory at the output path makes opening it for writing fail for every user, root
        // included, which taking away permissions would not do.
        ASSERT_EQ(::mkdir(dir.file("pexor_test_output").c_str(), 0700), 0);
    }
    // Declared after the directory, so the service is destroyed before the directory it was given
    // is removed.
    std::optional<Sim> sim;
    if (c.with_service) {
        sim.emplace(dir, c.sim_args, std::string());
        ASSERT_TRUE(sim->ready());
    }
    ProcessResult r = run_client(c.client_args, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.out);
    // A run that fails at this stage writes nothing through the logger, not even the teardown
    // line.
    EXPECT_EQ(reports(r.err), std::vector<Report>{}) << r.err;
    EXPECT_EQ(count_of(r.err, "Pexor detections is still running"), 0u) << r.err;
    // An empty string would be found in any text, so the cases without a library line skip the
    // search.
    if (*c.library_line) {
        EXPECT_NE(r.err.find(c.library_line), std::string::npos) << r.err;
    }
    if (sim) {
        EXPECT_EQ(sim->record(), c.record);
    }
}

// A refused class request ends with the same library line as a missing service, while an empty
// class map has its own. A refused channel fails later, so both requests are on record. When the
// output file cannot be opened the record is empty, which shows that the file comes before any
// service call. Its message has no line break at the end.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientFailure,
    ::testing::Values(
        FailureCase{"NoServiceOnTheBus", false, {}, {}, false, "Creation failed\n", "",
                    "[PEXOR Subscriber ERROR]: Setting object classes failed\n"},
        FailureCase{"EmptyClassMap", true, {"--classes", ""}, {}, false, "Creation failed\n",
                    "Get ObjectClasses\n", "[PEXOR Subscriber ERROR]: Failed to get detection classes\n"},
        FailureCase{"ClassesRefused", true, {"--error", std::string("ObjectClasses=") + pexor::bus::error::kUnauthorized},
                    {}, false, "Creation failed\n", "Get ObjectClasses\n",
                    "[PEXOR Subscriber ERROR]: Setting object classes failed\n"},
        FailureCase{"InvalidChannel", true, {"--error", std::string("SubscribeSocket=") + pexor::bus::error::kInvalidChannel},
                    {"-c", "9"}, false, "Connect failed\n",
                    "Get ObjectClasses\nSubscribeSocket RECEIVE_EMPTY_HITS=0 channel=9\n",
                    "Error connecting to object detect socket: -4\n"},
        FailureCase{"OutputFileCannotBeCreated", true, {}, {"-t"}, true, "File open failed Is a directory.", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// There is no service in this test, so creation fails, yet the file is left behind with size 0.
TEST(ClientFailure, OutputFileIsCreatedBeforeTheSubscriberEvenWhenCreationFails) {
    TempDir dir;
    ProcessResult r = run_client({"-t"}, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "Creation failed\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("pexor_test_output").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// --- usage ---

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *diagnostic;  // getopt's, without the program name; "" for none
};

class ClientUsage : public ::testing::TestWithParam<UsageCase> {};

// The cases combine -h or a bad option with options such as -t to show that parsing ends before
// anything is acted on: no request reaches the service and no output file appears.
TEST_P(ClientUsage, GoesToStandardErrorAndEndsTheRunBeforeAnyServiceCall) {
    TempDir dir;
    Sim sim(dir, {}, std::string());
    ASSERT_TRUE(sim.ready());
    ProcessResult r = run_client(GetParam().args, dir.path());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    // getopt starts its message with the name the program was called by, which is the client's
    // full path here. The usage text follows it on the same stream.
    const std::string diagnostic =
        *GetParam().diagnostic ? client_path() + ": " + GetParam().diagnostic + "\n" : std::string();
    EXPECT_EQ(r.err, diagnostic + usage_text(client_path()));
    EXPECT_EQ(sim.record(), "");
    // Holds for the cases with -t too, as the file is not opened while the options are still being
    // read.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pexor_test_output")));
}

// The argument of -v must be attached, so in "-v -1" the second word is read as an option named 1
// and rejected. The options -f, -o and -c need an argument and fail when they come last without
// one.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientUsage,
    ::testing::Values(UsageCase{"Help", {"-h"}, ""},
                      UsageCase{"HelpBeforeOtherOptions", {"-h", "-t", "-c", "3"}, ""},
                      UsageCase{"HelpAfterOtherOptions", {"-t", "-e", "-h"}, ""},
                      UsageCase{"UnknownOption", {"-t", "-x"}, "invalid option -- 'x'"},
                      UsageCase{"SeparateNegativeVerbosityIsAnUnknownOption", {"-v", "-1"}, "invalid option -- '1'"},
                      UsageCase{"FileOptionWithoutArgument", {"-t", "-f"}, "option requires an argument -- 'f'"},
                      UsageCase{"OutputFormatWithoutArgument", {"-o"}, "option requires an argument -- 'o'"},
                      UsageCase{"ChannelWithoutArgument", {"-t", "-c"}, "option requires an argument -- 'c'"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexor::test::client
