# The private bus of tests/support, on its own: the test suites and the
# benchmarks both link it. Included from tests/ and bench/.
include_guard(GLOBAL)
find_program(DBUS_DAEMON dbus-daemon REQUIRED)
add_library(pexor_private_bus STATIC
  ${CMAKE_CURRENT_LIST_DIR}/private_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/posix.cpp)
target_include_directories(pexor_private_bus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(pexor_private_bus PRIVATE
  PEXOR_DBUS_DAEMON="${DBUS_DAEMON}"
  PEXOR_BUS_CONF_IN="${CMAKE_CURRENT_LIST_DIR}/../data/bus.conf.in")
