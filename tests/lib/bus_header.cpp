// The generator of the bus header (proto/bus_interface.py) on changed copies
// of the service's interface description. A description it cannot write the
// header from stops it, naming the file and what is wrong, and no header is
// written. A description that changes what the code relies on (a type, a
// member, an error, an option key) gives a header against which the library
// or the stand-in no longer compiles, and the unchanged one a header both
// compile against: the compiler checks the two ends against the description.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cases.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;
using pexor::test::PrintTo;

// Edits one spot of the real interface description, runs the Python generator on the copy, and
// checks either the generator's refusal or what a C++ compiler makes of the resulting header. Both
// suites are tables whose rows give a text to find and its replacement, applied by write_changed
// and passed to generate. The first suite stops at the generator's exit status and message. The
// second needs generation to succeed, then puts the new header first on the include path and
// compiles one source against it. Each test works in its own TempDir, so no row sees another's
// files.
std::string description_path() { return source_dir() + "/proto/com.quorvel.Pexor1.xml"; }

// The description with `from` replaced once by `to` (unchanged for an empty
// `from`), written as DIR/changed.xml.
std::string write_changed(const TempDir &dir, const char *from, const char *to) {
    // The description is read from the source tree for each row, so a row's search text must match
    // the current file exactly, spacing and line breaks included.
    std::string text = read_file(description_path());
    // An empty search text would match at offset 0, so the rows for the unchanged description skip
    // the replacement altogether.
    if (*from) {
        const std::size_t at = text.find(from);
        // A row whose text has vanished from the description fails here by name. Without this
        // check the unchanged file would be tested under the row's label. The function returns a
        // value, so it cannot use ASSERT, and the test below guards the replacement.
        EXPECT_NE(at, std::string::npos) << from << " is not in the description";
        if (at != std::string::npos)
            text.replace(at, std::strlen(from), to);
    }
    write_file(dir.file("changed.xml"), text);
    return dir.file("changed.xml");
}

// The generator takes the description first and the header to write second. Success is left to the
// caller, because one suite wants a non-zero exit and the other wants zero.
ProcessResult generate(const std::string &xml, const std::string &header) {
    Subprocess generator({{PEXOR_PYTHON3, PEXOR_BUS_GENERATOR, xml, header}});
    return generator.wait(60s);
}

// One edit that should make the generator stop, with a piece of the message it should print.
struct DamagedDescription {
    const char *name;
    const char *from;  // replaced once in the description
    const char *to;
    // Compared after runs of blanks and newlines are reduced to one space, so it must be written
    // with single spaces and no line breaks.
    const char *message;  // what the generator says
};

// Most rows break one fact the generator needs. The name-clash rows are valid D-Bus but would
// collide with identifiers in the generated functions: the boolean argument "on" brings in the
// name "on_wire", so a second argument of that name is refused.
const DamagedDescription kDamaged[] = {
    {"NoObjectPath", "<node name=\"/com/quorvel/Pexor1\">", "<node>", "the root <node> needs name=\"/OBJECT/PATH\""},
    {"NoBusName", "<annotation name=\"com.quorvel.Pexor1.BusName\" value=\"com.quorvel.Pexor1\"/>", "",
     "needs <annotation name=\"NAME.BusName\" value=\"NAME\"/>"},
    {"NoServiceInterface", "<interface name=\"com.quorvel.Pexor1.Scene\">",
     "<interface name=\"org.freedesktop.DBus.Scene\">", "no <interface> of the service"},
    {"TwoServiceInterfaces", "<interface name=\"org.freedesktop.DBus.Peer\">",
     "<interface name=\"com.quorvel.Pexor1.Peer\">", "more than one interface outside org.freedesktop.DBus"},
    {"CommentNotClosed", "<!-- Ends the session's stream. -->", "<!-- Ends the session's stream.",
     "not well-formed XML"},
    {"ArgumentUnnamed", "<arg name=\"channel\" type=\"i\"", "<arg type=\"i\"",
     "an argument of SubscribeSocket \"\" is not a name a C++ constant can have"},
    {"ArgumentNamedLikeALocal", "<arg name=\"channel\" type=\"i\"", "<arg name=\"r\" type=\"i\"",
     "the argument r of SubscribeSocket has a name the generated functions use themselves"},
    {"ArgumentNamedLikeTheAppendsLoop", "<arg name=\"channel\" type=\"i\"", "<arg name=\"item\" type=\"i\"",
     "the argument item of SubscribeSocket has a name the generated functions use themselves"},
    {"ArgumentNamedLikeABoolsWireValue", "<arg name=\"channel\" type=\"i\" direction=\"in\"/>",
     "<arg name=\"on\" type=\"b\" direction=\"in\"/><arg name=\"on_wire\" type=\"i\" direction=\"in\"/>",
     "the name on_wire is one the generated functions use themselves"},
    {"ArgumentTypeUnknown", "<arg name=\"channel\" type=\"i\"", "<arg name=\"channel\" type=\"z\"",
     "the argument channel of SubscribeSocket has no D-Bus type (type=\"z\")"},
    {"PropertyUntyped", "type=\"a{us}\"", "type=\"\"", "the property ObjectClasses has no D-Bus type"},
    {"ArgumentDirectionUnknown", "<arg name=\"socket\" type=\"h\" direction=\"out\"/>",
     "<arg name=\"socket\" type=\"h\" direction=\"sideways\"/>", "has direction \"sideways\""},
};

class BusHeaderGenerator : public ::testing::TestWithParam<DamagedDescription> {};

// A refusal has three parts that are checked separately: a non-zero exit, a message naming both
// file and cause, and no output file left behind.
TEST_P(BusHeaderGenerator, RefusesADescriptionItCannotWriteTheHeaderFromAndSaysWhy) {
    const DamagedDescription &c = GetParam();
    TempDir dir;
    const std::string xml = write_changed(dir, c.from, c.to);
    const ProcessResult result = generate(xml, dir.file("pexor_bus.hpp"));
    // The exit status means something only if the process ended by itself, so a crash or a timeout
    // must not pass as a refusal.
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_NE(result.exit_status, 0);
    // One line, whatever the message's own spacing.
    std::string said;
    // Reduces each run of spaces and newlines to one space and drops those at the start, so a
    // message wrapped over several lines still matches. For example, "needs\n  name" becomes
    // "needs name".
    for (const char ch : result.err) {
        const bool space = ch == ' ' || ch == '\n';
        if (!space || (!said.empty() && said.back() != ' '))
            said += space ? ' ' : ch;
    }
    // The generator must name the file it was given, in the form "PATH: ", and not just state the
    // problem.
    EXPECT_NE(said.find(xml + ": "), std::string::npos) << result.err;
    EXPECT_NE(said.find(c.message), std::string::npos) << result.err;
    // A header left after a failed run could be picked up by a later build step as if it were
    // good.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pexor_bus.hpp"))) << "a header was written anyway";
}

// GoogleTest takes the name column as the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BusHeaderGenerator, ::testing::ValuesIn(kDamaged),
                         [](const auto &info) { return std::string(info.param.name); });

// Which end is compiled: a source and the include directories of its target;
// no source for the header alone, with what the code does not use.
struct End {
    // Relative to the source directory. A null pointer makes the test write and compile a small
    // source of its own.
    const char *source;
    const char *includes;  // '|' between them
};
// Used for description entries the project's sources never touch, whose generated functions would
// otherwise not be compiled at all.
constexpr End kHeaderAlone{nullptr, PEXOR_LIB_INCLUDES};
constexpr End kLibraryControl{"lib/service_control.cpp", PEXOR_LIB_INCLUDES};
constexpr End kLibraryClasses{"lib/det_classes.cpp", PEXOR_LIB_INCLUDES};
constexpr End kStandIn{"platform/service/service.cpp", PEXOR_STANDIN_INCLUDES};

// One edit that still gives a valid description, the source to compile against its header, and the
// outcome expected of the compiler.
struct ChangedDescription {
    const char *name;
    const char *from;  // replaced once in the description; "" for none
    const char *to;
    End end;
    const char *mentions;  // what the compiler's errors name; nullptr: it compiles
};

const ChangedDescription kChanged[] = {
    {"UnchangedLibraryControl", "", "", kLibraryControl, nullptr},
    {"UnchangedLibraryClasses", "", "", kLibraryClasses, nullptr},
    {"UnchangedStandIn", "", "", kStandIn, nullptr},
    {"FlagsAndStructuresOfEveryBasicType", "<!-- Class id to class name. -->",
     "<property name=\"Flags\" type=\"a{sb}\" access=\"read\"/>\n  "
     "<property name=\"Limits\" type=\"(ybnqiuxtdhsog)\" access=\"readwrite\"/>\n  "
     "<method name=\"Toggle\"><arg name=\"on\" type=\"b\" direction=\"in\"/>"
     "<arg name=\"was\" type=\"b\" direction=\"out\"/></method>",
     kHeaderAlone, nullptr},
    {"ChannelUnsignedLibrary", "<arg name=\"channel\" type=\"i\"", "<arg name=\"channel\" type=\"u\"",
     kLibraryControl, "append_subscribe_socket"},
    {"ChannelUnsignedStandIn", "<arg name=\"channel\" type=\"i\"", "<arg name=\"channel\" type=\"u\"", kStandIn,
     "read_subscribe_socket"},
    {"SessionSignedLibrary", "<arg name=\"session_id\" type=\"u\" direction=\"out\"/>",
     "<arg name=\"session_id\" type=\"i\" direction=\"out\"/>", kLibraryControl, "read_subscribe_socket_reply"},
    {"VersionSignedLibrary", "type=\"(uu)\"", "type=\"(ui)\"", kLibraryControl, "read_version"},
    {"VersionSignedStandIn", "type=\"(uu)\"", "type=\"(ui)\"", kStandIn, "append_version"},
    {"ClassIdSignedLibrary", "type=\"a{us}\"", "type=\"a{is}\"", kLibraryClasses, "read_object_classes"},
    {"ClassIdSignedStandIn", "type=\"a{us}\"", "type=\"a{is}\"", kStandIn, "ObjectClasses::Entry"},
    {"MethodRenamed", "<method name=\"UnsubscribeSocket\">", "<method name=\"Unsubscribe\">", kLibraryControl,
     "UnsubscribeSocket"},
    {"PropertyRenamed", "<property name=\"Version\"", "<property name=\"Revision\"", kLibraryControl, "Version"},
    {"ErrorMissing", "<annotation name=\"com.quorvel.Pexor1.Error\" value=\"com.quorvel.Pexor1.Error.Internal\"/>",
     "", kStandIn, "kInternal"},
    {"ErrorWithoutCode", "value=\"com.quorvel.Pexor1.Error.Internal\"/>",
     "value=\"com.quorvel.Pexor1.Error.Internal\"/>\n  "
     "<annotation name=\"com.quorvel.Pexor1.Error\" value=\"com.quorvel.Pexor1.Error.Busy\"/>",
     kLibraryControl, "PEXOR_SUBSCRIBER_ERR_BUSY"},
    {"OptionKeyRenamed", "value=\"RECEIVE_EMPTY_HITS\"", "value=\"RECEIVE_EMPTY\"", kLibraryControl,
     "kReceiveEmptyHits"},
};

class BusHeaderAgainstTheCode : public ::testing::TestWithParam<ChangedDescription> {};

// Agreement is tested by compiling alone: with -fsyntax-only the compiler checks types and names
// but produces no object file, and nothing is linked or run.
TEST_P(BusHeaderAgainstTheCode, CompilesTheEndsOnlyWhileTheyAgreeWithTheDescription) {
    const ChangedDescription &c = GetParam();
    TempDir dir;
    // Every row here must get through the generator. If one were refused, the compile step would
    // fail for lack of the new header and say nothing about the code.
    const ProcessResult generated = generate(write_changed(dir, c.from, c.to), dir.file("pexor_bus.hpp"));
    ASSERT_TRUE(generated.exited && generated.exit_status == 0) << generated.err;

    // The changed header comes first; the build's own is further down the list.
    std::vector<std::string> argv{PEXOR_CXX_COMPILER, "-std=c++20", "-fsyntax-only", "-I" + dir.path()};
    // Splits the list at each '|', so "a|b" becomes -Ia and -Ib in that order, both after the
    // temporary directory.
    std::istringstream includes(c.end.includes);
    for (std::string include; std::getline(includes, include, '|');)
        argv.push_back("-I" + include);
    if (c.end.source) {
        argv.push_back(source_dir() + "/" + c.end.source);
    } else {
        // Every function instantiated, the visitors' templates included.
        write_file(dir.file("alone.cpp"),
                   "#include \"pexor_bus.hpp\"\n"
                   "using namespace pexor::bus;\n"
                   "int f(sd_bus_message *m) {\n"
                   "    const Flags::Entry flags[] = {{\"a\", true}};\n"
                   "    bool on = false;\n"
                   "    uint8_t y; bool b; int16_t n; uint16_t q; int32_t i; uint32_t u; int64_t x; uint64_t t;\n"
                   "    double d; int h; const char *s, *o, *g;\n"
                   "    return append_flags(m, flags) + read_flags(m, [](const char *, bool) { return true; }) +\n"
                   "           append_toggle(m, true) + read_toggle(m, on) + append_toggle_reply(m, false) +\n"
                   "           read_toggle_reply(m, on) +\n"
                   "           append_limits(m, uint8_t{1}, true, int16_t{1}, uint16_t{1}, 1, 1u, int64_t{1},\n"
                   "                         uint64_t{1}, 1.0, 3, \"s\", \"/o\", \"g\") +\n"
                   "           read_limits(m, y, b, n, q, i, u, x, t, d, h, s, o, g);\n"
                   "}\n");
        // Warnings count as errors only for the generated header's own test source. The project's
        // sources are compiled without these flags, so a mere warning there does not decide a row.
        argv.push_back("-Wall");
        argv.push_back("-Werror");
        argv.push_back(dir.file("alone.cpp"));
    }
    // The arguments go to the compiler as a list, not as one command string to be split. Three
    // minutes leave room for slow machines.
    Subprocess compiler({argv});
    const ProcessResult compiled = compiler.wait(180s);
    ASSERT_TRUE(compiled.exited) << compiled.err;
    // A null pointer means the row must compile; returning here also keeps it out of the string
    // search below.
    if (!c.mentions) {
        EXPECT_EQ(compiled.exit_status, 0) << compiled.err;
        return;
    }
    // Rows that expect an error all name a source, so it can be printed here; the header-alone row
    // expects success and has already returned.
    EXPECT_NE(compiled.exit_status, 0) << c.end.source << " compiled against the changed description";
    // A failed compile is not enough. The errors must name the function or constant the edit
    // affects, or a missing include would pass as a detected mismatch.
    EXPECT_NE(compiled.err.find(c.mentions), std::string::npos) << compiled.err;
}

INSTANTIATE_TEST_SUITE_P(Table, BusHeaderAgainstTheCode, ::testing::ValuesIn(kChanged),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
