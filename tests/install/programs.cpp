// The build's registry of programs (pexor_program()), which the suites that
// loop over programs read: a program the project ships and the registry
// lacks would go untested by all of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "paths.hpp"

namespace pexor::test {
namespace {

TEST(ProgramRegistry, NamesEveryProgramWithAManualPageOnceAndNothingElse) {
    std::vector<std::string> pages;
    for (const auto &entry : std::filesystem::directory_iterator(source_dir() + "/man"))
        if (entry.path().extension() == ".1")
            pages.push_back(entry.path().stem().string());
    std::vector<std::string> registered;
    for (const BuiltProgram &p : programs())
        registered.push_back(p.name);
    std::sort(pages.begin(), pages.end());
    std::sort(registered.begin(), registered.end());
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(registered, pages);
}

TEST(ProgramRegistry, GivesEachProgramTheFileTheBuildMade) {
    ASSERT_FALSE(programs().empty());
    for (const BuiltProgram &p : programs()) {
        EXPECT_EQ(std::filesystem::path(p.path).filename(), p.name);
        EXPECT_EQ(access(p.path.c_str(), X_OK), 0) << p.path;
        EXPECT_EQ(program_path(p.name), p.path);
    }
    EXPECT_EQ(program_path("pexor-no-such-program"), "");
}

}  // namespace
}  // namespace pexor::test
