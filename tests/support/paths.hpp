// Paths of the built programs and of the source tree (set by CMake). A
// Subprocess runs a target program under the emulator of a cross build by
// itself (emulator.hpp): these are the programs' own paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pexor::test {

// A program of the build's registry (pexor_program() in
// cmake/PexorPrograms.cmake).
struct BuiltProgram {
    std::string name;
    std::string path;
    bool own_command_line;  // not common/command_line.hpp's (pexor-client)
};

// Every registered program, in the order the build registered them: a
// suite that loops over these covers a program added to the registry.
const std::vector<BuiltProgram> &programs();
// The registered program `name`'s path; empty when the build has none.
std::string program_path(std::string_view name);

std::string client_path();     // pexor-client
std::string sim_path();        // pexor-sim
std::string dump_path();       // pexor-dump
std::string top_path();        // pexor-top
std::string render_path();     // pexor-render
std::string mqtt_path();       // pexor-mqtt
std::string web_path();        // pexor-web
// examples/: empty where the build has no examples (PEXOR_BUILD_EXAMPLES)
std::string example_c_path();             // pexor-example-c
std::string example_cxx_path();           // pexor-example-cxx
std::string example_resubscribe_path();   // pexor-example-resubscribe
std::string logger_dir();      // directory holding liblogger.so.0
std::string logger_path();     // the logger stand-in's library file itself
std::string source_dir();      // the project's source tree
std::string data_dir();        // tests/data

}  // namespace pexor::test
