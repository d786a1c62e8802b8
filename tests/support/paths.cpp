#include "paths.hpp"

namespace pexor::test {

std::string client_path() { return PEXOR_CLIENT_PATH; }
std::string sim_path() { return PEXOR_SIM_PATH; }
std::string dump_path() { return PEXOR_DUMP_PATH; }
std::string top_path() { return PEXOR_TOP_PATH; }
std::string render_path() { return PEXOR_RENDER_PATH; }
std::string mqtt_path() { return PEXOR_MQTT_PATH; }
std::string example_c_path() { return PEXOR_EXAMPLE_C_PATH; }
std::string example_cxx_path() { return PEXOR_EXAMPLE_CXX_PATH; }
std::string example_resubscribe_path() { return PEXOR_EXAMPLE_RESUBSCRIBE_PATH; }
std::string logger_dir() { return PEXOR_LOGGER_DIR; }
std::string logger_path() { return PEXOR_LOGGER_PATH; }
std::string source_dir() { return PEXOR_SOURCE_DIR; }
std::string data_dir() { return PEXOR_DATA_DIR; }

}  // namespace pexor::test
