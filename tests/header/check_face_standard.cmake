# Compile SOURCE as C++17 with the public include directory and expect the
# C++ face's own message, alone: the first error must be that #error.
#   cmake -DCXX=compiler -DINCLUDE=dir -DSOURCE=file -P check_face_standard.cmake
execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only -I${INCLUDE} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(rc EQUAL 0)
  message(FATAL_ERROR "pexor/subscriber.hpp compiled as C++17")
endif()
string(REPLACE ";" "," text "${err}")  # a list separator inside a match would split it
string(REGEX MATCHALL "error: [^\n]*" errors "${text}")
list(LENGTH errors count)
if(NOT count EQUAL 1 OR NOT errors MATCHES "#error \"?pexor/subscriber.hpp needs C\\+\\+20")
  message(FATAL_ERROR "expected only the face's C++20 message, got:\n${err}")
endif()
