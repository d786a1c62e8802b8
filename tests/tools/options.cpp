// The option table of common/ read in this process: the rows a file of
// options may not give, whatever the table lacks for them.
#include <getopt.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "files.hpp"
#include "options.hpp"

namespace pexor::test::options {
namespace {

using common::CommandLine;
using common::Option;
using common::Parsed;

struct FileRowCase {
    std::string name;
    Option row;
    std::string message;  // the line on standard error after "FILE:1: "
};

void PrintTo(const FileRowCase &c, std::ostream *out) { *out << c.name; }

class FileRow : public testing::TestWithParam<FileRowCase> {};

TEST_P(FileRow, IsRefusedWithItsLine) {
    const FileRowCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("t.conf"), std::string(c.row.name) + " = x\n");
    std::string config = "--config";
    CommandLine line{.program = "t",
                     .synopsis = "\n",
                     .options = {c.row, {.name = "config", .value = "FILE", .names_file = true}}};
    std::string path = dir.file("t.conf");
    std::vector<char *> argv = {const_cast<char *>("t"), config.data(), path.data(), nullptr};
    optind = 0;  // getopt from the start, whatever ran before
    testing::internal::CaptureStderr();
    const Parsed parsed = common::parse_command_line(line, 3, argv.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed, Parsed::kBadUsage);
    EXPECT_EQ(err, "t: " + path + ":1: " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileRow,
    testing::Values(FileRowCase{"forbidden_only", {.name = "secret", .value = "S", .forbidden = "not here"}, "not here"},
                    FileRowCase{"without_a_parser", {.name = "plain", .value = "V"}, "unknown option 'plain'"}),
    [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace pexor::test::options
