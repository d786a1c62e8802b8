// The generator of the library's bus header (proto/bus_interface.cmake) on
// damaged copies of the service's interface description: it stops, naming
// the file and what is missing, and writes no header.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cases.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;
using pexor::test::PrintTo;

std::string description_path() { return source_dir() + "/proto/com.quorvel.Pexor1.xml"; }

struct DamagedDescription {
    const char *name;
    const char *from;  // replaced once in the description
    const char *to;
    const char *message;  // what the generator says
};

const DamagedDescription kDamaged[] = {
    {"NoObjectPath", "<node name=\"/com/quorvel/Pexor1\">", "<node>", "the root <node> needs name=\"/OBJECT/PATH\""},
    {"NoBusName", "<annotation name=\"com.quorvel.Pexor1.BusName\" value=\"com.quorvel.Pexor1\"/>", "",
     "needs <annotation name=\"NAME.BusName\" value=\"NAME\"/>"},
    {"NoServiceInterface", "<interface name=\"com.quorvel.Pexor1.Scene\">",
     "<interface name=\"org.freedesktop.DBus.Scene\">", "no <interface> of the service"},
    {"MethodRenamed", "<method name=\"UnsubscribeSocket\">", "<method name=\"Unsubscribe\">",
     "has no method UnsubscribeSocket, which the code takes from the header"},
    {"PropertyRenamed", "<property name=\"Version\"", "<property name=\"Revision\"",
     "has no property Version, which the code takes from the header"},
    {"ErrorMissing", "<annotation name=\"com.quorvel.Pexor1.Error\" value=\"com.quorvel.Pexor1.Error.Internal\"/>",
     "", "has no error Internal, which the code takes from the header"},
    {"ArgumentUnnamed", "<arg name=\"channel\" type=\"i\"", "<arg type=\"i\"",
     "an argument of SubscribeSocket \"\" is not a name a C++ constant can have"},
    {"PropertyUntyped", "type=\"a{us}\"", "type=\"\"", "the property ObjectClasses has no D-Bus type"},
    {"ArgumentDirectionUnknown", "<arg name=\"socket\" type=\"h\" direction=\"out\"/>",
     "<arg name=\"socket\" type=\"h\" direction=\"sideways\"/>", "has direction \"sideways\""},
};

class BusHeaderGenerator : public ::testing::TestWithParam<DamagedDescription> {};

TEST_P(BusHeaderGenerator, RefusesADescriptionThatLacksWhatTheCodeTakesAndSaysWhat) {
    const DamagedDescription &c = GetParam();
    std::string text = read_file(description_path());
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from << " is not in the description";
    text.replace(at, std::strlen(c.from), c.to);
    TempDir dir;
    write_file(dir.file("damaged.xml"), text);
    Subprocess cmake({{PEXOR_CMAKE_COMMAND, "-DXML=" + dir.file("damaged.xml"), "-DOUT=" + dir.file("pexor_bus.hpp"),
                       "-DREQUIRED=" PEXOR_BUS_REQUIRED, "-P", source_dir() + "/proto/bus_interface.cmake"}});
    const ProcessResult result = cmake.wait(60s);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_NE(result.exit_status, 0);
    // CMake wraps the message's lines.
    std::string said;
    for (const char c : result.err) {
        const bool space = c == ' ' || c == '\n';
        if (!space || (!said.empty() && said.back() != ' '))
            said += space ? ' ' : c;
    }
    EXPECT_NE(said.find(dir.file("damaged.xml") + ": "), std::string::npos) << result.err;
    EXPECT_NE(said.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("pexor_bus.hpp"))) << "a header was written anyway";
}

INSTANTIATE_TEST_SUITE_P(Table, BusHeaderGenerator, ::testing::ValuesIn(kDamaged),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
