/*
 * Answers path lookups from two sources: program names are searched at run time in a table
 * compiled in from programs.inc, while the example, logger and tree paths are macros the build
 * must define. Nothing here checks that a path exists.
 */
#include "paths.hpp"

namespace pexor::test {

const std::vector<BuiltProgram> &programs() {
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<BuiltProgram> registered = {
#include "programs.inc"  // written by tests/CMakeLists.txt from the registry
    };
    return registered;
}

std::string program_path(std::string_view name) {
    // The first entry with an equal name wins.
    for (const BuiltProgram &p : programs())
        if (p.name == name)
            return p.path;
    return "";
}

std::string client_path() { return program_path("pexor-client"); }
std::string sim_path() { return program_path("pexor-sim"); }
std::string dump_path() { return program_path("pexor-dump"); }
std::string top_path() { return program_path("pexor-top"); }
std::string render_path() { return program_path("pexor-render"); }
std::string mqtt_path() { return program_path("pexor-mqtt"); }
std::string web_path() { return program_path("pexor-web"); }
std::string example_c_path() { return PEXOR_EXAMPLE_C_PATH; }
std::string example_cxx_path() { return PEXOR_EXAMPLE_CXX_PATH; }
std::string example_resubscribe_path() { return PEXOR_EXAMPLE_RESUBSCRIBE_PATH; }
std::string logger_dir() { return PEXOR_LOGGER_DIR; }
std::string logger_path() { return PEXOR_LOGGER_PATH; }
std::string source_dir() { return PEXOR_SOURCE_DIR; }
std::string data_dir() { return PEXOR_DATA_DIR; }

}  // namespace pexor::test
