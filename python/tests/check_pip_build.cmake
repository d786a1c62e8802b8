# The module as a user builds it from a checkout, the way README.md and
# python/README.md say: pip against an installed library that pkg-config
# finds. setup.py names sources outside python/ (the capture format in
# common/), so this catches a file it names that has moved.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DPYTHON=... -P check_pip_build.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR PYTHON)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE out)
if(result)
  message(FATAL_ERROR "installing the build into ${prefix} failed:\n${out}")
endif()
file(GLOB_RECURSE pc_files ${prefix}/*/libpexor-subscriber.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)

# The two folders setup.py builds from, copied, so that pip's in-tree build
# leaves the sources alone: a source it names elsewhere is missing here as
# it would be for a user whose checkout no longer has it.
set(tree ${WORK_DIR}/checkout)
file(COPY ${SOURCE_DIR}/python ${SOURCE_DIR}/common DESTINATION ${tree}
  PATTERN build EXCLUDE PATTERN "*.egg-info" EXCLUDE PATTERN __pycache__ EXCLUDE)

set(site ${WORK_DIR}/site)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1
    ${PYTHON} -m pip install --no-build-isolation --no-deps --target ${site} ${tree}/python
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result)
  message(FATAL_ERROR "pip install --no-build-isolation ./python failed:\n${out}\n${err}")
endif()

# Loaded with every symbol resolved (Python's dlopen is RTLD_NOW), against
# the installed library rather than the build tree's.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} PYTHONPATH=${site} PYTHONDONTWRITEBYTECODE=1
    ${PYTHON} -c "import pexor, pexor._pexor as m; print(m.__file__)"
  WORKING_DIRECTORY ${WORK_DIR}  # not the build tree's python/, which holds a pexor too
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result)
  message(FATAL_ERROR "the module pip built does not import:\n${out}\n${err}")
endif()
string(FIND "${out}" "${site}/pexor/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "pexor was imported from ${out}, not from what pip installed in ${site}")
endif()
message(STATUS "built with pip and imported: ${out}")
