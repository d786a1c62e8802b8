// The command lines of the project's programs: every option that --help (or
// -h) lists is in the program's manual page, and --version says the
// project's version. The programs are the build's registry (programs()), so
// a new program is covered once it is registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cases.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "subprocess.hpp"

namespace pexor::test {
namespace {

using pexor::test::PrintTo;

struct Program {
    std::string name;         // also the manual page's name
    std::string path;
    std::string help;         // the option that prints the usage
    bool help_on_stderr = false;
    bool has_version = true;
};

// pexor-client's options are its own, fixed long before: -h with the usage
// on standard error, and no --version. The others share the command line of
// common/command_line.hpp.
std::vector<Program> registered_programs(bool only_with_version) {
    std::vector<Program> rows;
    for (const BuiltProgram &p : programs()) {
        const Program row = p.own_command_line ? Program{p.name, p.path, "-h", true, false}
                                               : Program{p.name, p.path, "--help"};
        if (row.has_version || !only_with_version)
            rows.push_back(row);
    }
    return rows;
}

const std::vector<Program> kPrograms = registered_programs(false);

// Every word of a usage text that starts with one or two dashes and a
// lower-case letter: "-c", "--stream-file".
std::vector<std::string> options_in(const std::string &text) {
    std::vector<std::string> options;
    for (std::size_t i = 1; i + 1 < text.size(); i++) {
        if (!std::isspace(static_cast<unsigned char>(text[i - 1])) || text[i] != '-')
            continue;
        std::size_t end = i;
        while (end < text.size() && text[end] == '-')
            end++;
        if (end - i > 2 || end >= text.size() || !std::islower(static_cast<unsigned char>(text[end])))
            continue;
        while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) || text[end] == '-'))
            end++;
        options.push_back(text.substr(i, end - i));
        i = end;
    }
    return options;
}

class ProgramOptions : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramOptions, HelpSucceedsAndEachOptionItListsIsInTheManualPage) {
    const Program &p = GetParam();
    Subprocess help({{p.path, p.help}});
    const ProcessResult r = help.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string &usage = p.help_on_stderr ? r.err : r.out;
    EXPECT_EQ(p.help_on_stderr ? r.out : r.err, "");
    const std::string man = read_file(source_dir() + "/man/" + p.name + ".1");
    ASSERT_FALSE(man.empty());
    const std::vector<std::string> options = options_in(usage);
    EXPECT_GT(options.size(), 3u) << usage;
    for (const std::string &option : options) {
        std::string escaped;  // as roff writes it
        for (char ch : option)
            escaped += ch == '-' ? "\\-" : std::string(1, ch);
        EXPECT_NE(man.find(escaped), std::string::npos) << p.name << ".1 lacks " << option;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramOptions, ::testing::ValuesIn(kPrograms));

class ToolVersion : public ::testing::TestWithParam<Program> {};

TEST_P(ToolVersion, PrintsTheProjectsVersionAndExitsZero) {
    const Program &p = GetParam();
    Subprocess version({{p.path, "--version"}});
    const ProcessResult r = version.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(p.name) + " " + PEXOR_PROJECT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_P(ToolVersion, IsListedInTheUsage) {
    const Program &p = GetParam();
    Subprocess help({{p.path, p.help}});
    const ProcessResult r = help.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    const std::vector<std::string> options = options_in(p.help_on_stderr ? r.err : r.out);
    EXPECT_NE(std::find(options.begin(), options.end(), "--version"), options.end()) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolVersion,
                         ::testing::ValuesIn(registered_programs(true)));

// A value the command line refuses is echoed cut to a prefix, so a
// 10,000-digit number gives one short line.
struct RefusedValue {
    const char *name;
    std::string path;
    std::string option;
    std::string message;  // the line before the value's prefix
};

const std::string kDigits(10000, '9');
const std::string kShown = "'" + std::string(40, '9') + "...' (10000 bytes)";

const RefusedValue kRefusedValues[] = {
    {"DumpFrameCount", dump_path(), "-n", "pexor-dump: invalid frame count " + kShown},
    {"DumpChannel", dump_path(), "-c", "pexor-dump: invalid channel " + kShown},
    {"TopChannel", top_path(), "-c", "pexor-top: invalid channel " + kShown},
    {"RenderEvery", render_path(), "--every", "pexor-render: invalid argument for --every: " + kShown},
    {"RenderFormat", render_path(), "--format", "pexor-render: invalid argument for --format: " + kShown},
    {"SimFrames", sim_path(), "--frames", "pexor-sim: invalid argument for --frames: " + kShown},
    {"MqttQueue", mqtt_path(), "--queue", "pexor-mqtt: --queue: invalid value " + kShown},
    {"WebQueue", web_path(), "--queue", "pexor-web: --queue: invalid value " + kShown},
};

class RefusedValues : public ::testing::TestWithParam<RefusedValue> {};

TEST_P(RefusedValues, AreQuotedCutToAPrefixWithExitTwo) {
    const RefusedValue &c = GetParam();
    Subprocess program({{c.path, c.option, kDigits}});
    const ProcessResult r = program.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << r.err;
    EXPECT_LT(r.err.size(), 200u) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Options, RefusedValues, ::testing::ValuesIn(kRefusedValues));

}  // namespace
}  // namespace pexor::test
