# Render a manual page as man(1) shows it, 80 columns wide; any warning of
# man or groff fails.
#   cmake -DMAN=/usr/bin/man -DPAGE=file -P check_man.cmake
if(NOT MAN)
  message(FATAL_ERROR "man(1) not found: install man-db and groff-base")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${MAN} --warnings -l ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR out STREQUAL "")
  message(FATAL_ERROR "${PAGE}: exit ${rc}\n${err}")
endif()
