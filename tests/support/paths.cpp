/*
 * Returns paths compiled in as macros, so they are fixed when the tests are built.
 */
#include "paths.hpp"

namespace pexor::test {

std::string client_path() { return PEXOR_CLIENT_PATH; }
std::string sim_path() { return PEXOR_SIM_PATH; }
std::string logger_dir() { return PEXOR_LOGGER_DIR; }
std::string source_dir() { return PEXOR_SOURCE_DIR; }
std::string data_dir() { return PEXOR_DATA_DIR; }

}  // namespace pexor::test
