# Compares the built library's ABI with the checked-in baseline of its
# architecture, or writes that baseline anew (MODE=update).
#
#   cmake -DLIB=... -DBASELINE=... -DABIDW=... -DABIDIFF=... -DREADELF=...
#         -DHEADERS="dir;dir;file;..." [-DMODE=check|update] -P check_abi.cmake
#
# Only the exported interface counts: the functions and variables of the
# version script, and the types reachable from them that the public
# headers declare. The library's internal types may change freely.
cmake_minimum_required(VERSION 3.25)

foreach(var LIB BASELINE ABIDW ABIDIFF READELF HEADERS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()
if(NOT DEFINED MODE)
  set(MODE check)
endif()

# Types come from DWARF; without it only symbol names could be compared,
# which is what the exported-symbol test does already.
execute_process(COMMAND ${READELF} -S --wide ${LIB} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIB}")
endif()
if(NOT sections MATCHES "\\.debug_info")
  message(STATUS "SKIP: ${LIB} has no debug information (build type without -g); the ABI is checked in builds with it")
  return()
endif()

# Header directories and single headers, told apart by what they are.
set(abidw_headers)
set(abidiff_headers)
foreach(path ${HEADERS})
  if(IS_DIRECTORY ${path})
    list(APPEND abidw_headers --hd ${path})
    list(APPEND abidiff_headers --hd2 ${path})
  else()
    list(APPEND abidw_headers --hf ${path})
    list(APPEND abidiff_headers --hf2 ${path})
  endif()
endforeach()
set(common --exported-interfaces-only --drop-private-types)

if(MODE STREQUAL "update")
  get_filename_component(dir ${BASELINE} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${ABIDW} ${common} ${abidw_headers}
      --no-corpus-path --no-comp-dir-path --short-locs --type-id-style hash
      --out-file ${BASELINE} ${LIB}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "abidw failed (${rc}):\n${err}")
  endif()
  message(STATUS "wrote ${BASELINE}")
  return()
endif()

if(NOT EXISTS ${BASELINE})
  message(STATUS "SKIP: no ABI baseline for this architecture (${BASELINE}); write one with the abi-baseline target")
  return()
endif()

# Any difference fails, an addition too: the baseline is the interface as
# released, and a deliberate change updates it in the same commit.
execute_process(COMMAND ${ABIDIFF} ${common} ${abidiff_headers} --fail-no-debug-info
    --no-corpus-path ${BASELINE} ${LIB}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ABI of ${LIB} differs from ${BASELINE} (abidiff status ${rc}):\n${out}${err}\n"
    "If the change is deliberate, update the baseline in the same commit:\n"
    "  cmake --build <build dir> --target abi-baseline")
endif()
message(STATUS "ABI matches ${BASELINE}")
