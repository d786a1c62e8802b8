// Paths of the built programs and of the source tree (set by CMake).
#pragma once

#include <string>

namespace pexor::test {

std::string client_path();     // pexor-client
std::string sim_path();        // pexor-sim
std::string logger_dir();      // directory holding liblogger.so.0
std::string source_dir();      // the project's source tree
std::string data_dir();        // tests/data

}  // namespace pexor::test
