// pexor-client's binding at load time: the libraries it needs, and that it
// runs without a word from the dynamic loader against a liblogger.so.0 built
// elsewhere, which we know only by its soname and its symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cases.hpp"
#include "client_run.hpp"
#include "files.hpp"
#include "lines.hpp"
#include "paths.hpp"
#include "scene.hpp"
#include "sim.hpp"
#include "subprocess.hpp"

namespace pexor::test::client {
namespace {

using pexor::test::PrintTo;

// These names are in sorted order because the export test sorts what readelf lists and compares
// the two vectors element by element. A name added at the end instead of at its place would fail
// the test even when the library exports it.
const std::vector<std::string> kLoggerSymbols = {
    "logger_backtrace", "logger_backtrace_stderr", "logger_close", "logger_level",
    "logger_open",      "logger_reporter",         "logger_strip"};

// Runs the readelf set by the build and returns its standard output. -W keeps each entry on one
// line, which the line-by-line parsers below rely on. A failed run is recorded against the last
// argument, the file, and the caller still gets the output there is.
std::string readelf(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {PEXOR_TEST_READELF, "-W"};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess process({argv});
    ProcessResult r = process.wait(20s);
    EXPECT_TRUE(r.exited && r.exit_status == 0) << argv.back() << ": " << r.err;
    return r.out;
}

std::vector<std::string> fields_of(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; in >> field;)
        out.push_back(field);
    return out;
}

// The NEEDED entries of an ELF file's dynamic section, sorted.
std::vector<std::string> needed(const std::string &path) {
    std::vector<std::string> out;
    for (const auto &line : lines_of(readelf({"-d", path}))) {
        // A line without the NEEDED tag gets npos here and is skipped even if it holds brackets,
        // as the SONAME line does. From "(NEEDED) Shared library: [libm.so.6]" the text between
        // the brackets, libm.so.6, is kept.
        const auto open = line.find("(NEEDED)") == std::string::npos ? std::string::npos : line.find('[');
        const auto close = line.rfind(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
            out.push_back(line.substr(open + 1, close - open - 1));
    }
    // Sorting makes the comparison independent of the order in which the libraries were linked.
    std::sort(out.begin(), out.end());
    return out;
}

// The files named in the version needs section (.gnu.version_r).
std::set<std::string> version_needs_files(const std::string &path) {
    std::set<std::string> out;
    for (const auto &line : lines_of(readelf({"-V", path}))) {
        const std::vector<std::string> f = fields_of(line);
        const auto at = std::find(f.begin(), f.end(), "File:");
        // The word after "File:" is the library, so "Version: 1 File: libc.so.6 Cnt: 2" gives
        // libc.so.6. The second test guards a line that ends in "File:".
        if (at != f.end() && at + 1 != f.end())
            out.insert(*(at + 1));
    }
    return out;
}

TEST(ClientBinding, NeedsTheSubscriberTheLoggerTheMathsLibraryAndTheCLibraryAndNothingElse) {
    std::vector<std::string> got = needed(client_path());
#ifdef PEXOR_TEST_SANITIZED
    // The compiler adds its sanitizer runtimes to every program of this
    // build; everything else must be as in a release build.
    std::erase_if(got, [](const std::string &name) { return name.rfind("libasan.so", 0) == 0 ||
                                                             name.rfind("libubsan.so", 0) == 0; });
#endif
    // The whole list is compared, so an added dependency fails here just as a missing one does.
    EXPECT_EQ(got, (std::vector<std::string>{"libc.so.6", "liblogger.so.0", "libm.so.6",
                                             "libpexor-subscriber.so.0"}));
}

TEST(ClientBinding, AsksTheLoggerForNoSymbolVersion) {
    const std::set<std::string> files = version_needs_files(client_path());
    // The C library's versions are always needed: the section was read.
    EXPECT_TRUE(files.count("libc.so.6")) << readelf({"-V", client_path()});
    // A version need recorded against the logger would make the loader complain about a
    // liblogger.so.0 that defines no such version.
    EXPECT_FALSE(files.count("liblogger.so.0")) << readelf({"-V", client_path()});
}

TEST(LoggerStandIn, ExportsExactlyItsSevenSymbolsWithoutVersions) {
    std::vector<std::string> exported;
    const std::string symbols = readelf({"--dyn-syms", logger_path()});
    for (const auto &line : lines_of(symbols)) {
        // Num: Value Size Type Bind Vis Ndx Name
        const std::vector<std::string> f = fields_of(line);
        // In "12: 0000000000001139 42 FUNC GLOBAL DEFAULT 14 logger_open" the type is f[3], the
        // binding f[4], the section f[6] and the name f[7]. The size test comes first because it
        // guards the indexing, and it also drops symbols without a name. UND marks imports.
        if (f.size() >= 8 && f[0].back() == ':' && (f[3] == "FUNC" || f[3] == "OBJECT") &&
            (f[4] == "GLOBAL" || f[4] == "WEAK") && f[6] != "UND")
            exported.push_back(f[7]);
    }
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported, kLoggerSymbols) << symbols;
    EXPECT_EQ(readelf({"-V", logger_path()}).find("Version definition"), std::string::npos);
}

// --- runs against a logger built elsewhere ---

struct LoggerCase {
    const char *name;
    const char *dir;  // holds that liblogger.so.0
};

class ClientAgainstAForeignLogger : public ::testing::TestWithParam<LoggerCase> {
protected:
    // The loader looks in LD_LIBRARY_PATH before its default directories, so the client picks up
    // the liblogger.so.0 of the case.
    std::map<std::string, std::string> env() const { return {{"LD_LIBRARY_PATH", GetParam().dir}}; }
};

TEST_P(ClientAgainstAForeignLogger, PrintsItsUsageAndNothingFromTheLoader) {
    TempDir dir;
    // The run without the changed library path is the reference that the second run must match
    // byte for byte.
    const ProcessResult own = run_client({"-h"}, dir.path());
    const ProcessResult r = run_client({"-h"}, dir.path(), env());
    ASSERT_TRUE(own.exited && r.exited) << r.err;
    // Without this check, two runs that failed in the same way would compare equal. Searching back
    // from position 0 tests for a prefix.
    ASSERT_EQ(own.err.rfind("Usage:\n", 0), 0u) << own.err;
    EXPECT_EQ(r.err, own.err);
    EXPECT_EQ(r.out, own.out);
    EXPECT_EQ(r.exit_status, own.exit_status);
}

TEST_P(ClientAgainstAForeignLogger, ReportsThroughItAndNothingComesFromTheLoader) {
    TempDir dir;
    Sim sim(dir, {}, framed_scene(1000, {{-0.5f, 0.5f, 0.5f, -0.5f, 7, 2, 90}}));
    ASSERT_TRUE(sim.ready());
    const ProcessResult r = run_client({}, dir.path(), env());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // Standard error is compared as a whole, so a single warning line from the loader fails the
    // test.
    EXPECT_EQ(r.err,
              "plain 0 get_detections_callback: [timestamp 1000]: 1 detections!\n"
              "plain 0 report_normalized_detections: [#0] ID = 7. left = -0.500000. top = 0.500000. "
              "right = 0.500000. bottom = -0.500000. score = 90. class[2] = car.\n"
              "plain 0 teardown_callback: Teardown\n");
    EXPECT_EQ(r.out,
              "The following classes are available:\n"
              "Class[1] = person\n"
              "Class[2] = car\n"
              "Class[-1] = wildcard\n"
              "[PEXOR Subscriber INFO]: No data received from service, stop listening and teardown.\n");
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ClientAgainstAForeignLogger,
                         ::testing::Values(LoggerCase{"WithoutSymbolVersions", PEXOR_TEST_LOGGER_PLAIN_DIR},
                                           LoggerCase{"WithAVersionNodeOfItsOwn", PEXOR_TEST_LOGGER_OWN_VERSION_DIR}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexor::test::client
