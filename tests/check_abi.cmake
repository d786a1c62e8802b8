# Compares the built library's ABI with the checked-in baseline of its
# architecture (MODE=check), checks that writing the baseline anew would
# leave it byte for byte as it is (MODE=reproduce), or writes it anew
# (MODE=update). The first two write the library's corpus to OUT.
#
#   cmake -DLIB=... -DBASELINE=... -DABIDW=... -DABIDIFF=... -DREADELF=...
#         -DHEADERS="dir;dir;file;..." [-DMODE=check|reproduce|update]
#         [-DOUT=file] [-DBUILD_TYPE=...] -P check_abi.cmake
#
# Only the exported interface counts: the functions and variables of the
# version script, and the types reachable from them that the public
# headers declare. The library's internal types may change freely.
#
# A corpus holds no source locations (--no-show-locs), and its translation
# units only their file names (--short-locs), not where the tree is: a line
# added above a function changes nothing in the interface, so the baseline
# of an unchanged interface is written the same every time, in any checkout,
# and abi/'s diff shows only real changes. The libraries it links are left
# out too (--no-elf-needed): they are no part of the interface, and the
# sanitizer build links more of them. Which types are public is decided by abidw, from the locations in
# the library's DWARF, when it writes a corpus; the check compares two
# corpora written alike (abidiff on the library itself would take the
# baseline's types, having no locations, for private ones and hide their
# changes).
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
foreach(path ${HEADERS})
  if(IS_DIRECTORY ${path})
    list(APPEND abidw_headers --hd ${path})
  else()
    list(APPEND abidw_headers --hf ${path})
  endif()
endforeach()

function(write_corpus out)
  get_filename_component(dir ${out} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${ABIDW} --exported-interfaces-only --drop-private-types ${abidw_headers}
      --no-corpus-path --no-comp-dir-path --no-show-locs --short-locs --no-elf-needed --type-id-style hash
      --out-file ${out} ${LIB}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "abidw failed (${rc}):\n${err}")
  endif()
endfunction()

if(MODE STREQUAL "update")
  write_corpus(${BASELINE})
  message(STATUS "wrote ${BASELINE}")
  return()
endif()

if(NOT EXISTS ${BASELINE})
  message(STATUS "SKIP: no ABI baseline for this architecture (${BASELINE}); write one with the abi-baseline target")
  return()
endif()

if(NOT DEFINED OUT OR OUT STREQUAL "")
  message(FATAL_ERROR "OUT not set")
endif()
write_corpus(${OUT})

# What the abi-baseline target would write now, byte for byte the baseline:
# else regenerating it would change abi/ with no change of the interface
# (where the interface itself changed, the check fails as well). Only in a
# build like the ones the baselines come from: other flags give other DWARF
# for the same interface (without NDEBUG, as in the Debian build, abidw
# finds declarations of four more of the codec's functions).
if(MODE STREQUAL "reproduce" AND NOT BUILD_TYPE STREQUAL "RelWithDebInfo")
  message(STATUS "SKIP: the baselines are written from RelWithDebInfo builds, this one is '${BUILD_TYPE}'")
  return()
endif()
if(MODE STREQUAL "reproduce")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BASELINE} ${OUT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    # The diff as it is, unwrapped by message().
    execute_process(COMMAND diff -u ${BASELINE} ${OUT})
    message(FATAL_ERROR "the abi-baseline target would rewrite ${BASELINE} (the diff above)")
  endif()
  message(STATUS "the abi-baseline target writes ${BASELINE} unchanged")
  return()
endif()

# Any difference fails, an addition too: the baseline is the interface as
# released, and a deliberate change updates it in the same commit.
execute_process(COMMAND ${ABIDIFF} --no-corpus-path ${BASELINE} ${OUT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the ABI of ${LIB} differs from ${BASELINE} (abidiff status ${rc}):\n${out}${err}\n"
    "If the change is deliberate, update the baseline in the same commit:\n"
    "  cmake --build <build dir> --target abi-baseline")
endif()
message(STATUS "ABI matches ${BASELINE}")
