# The module as a user builds it from a checkout, the way README.md and
# python/README.md say: pip in a venv, against an installed library that
# pkg-config finds. setup.py names sources outside python/ (the capture format in
# common/, the events engine in events/, the library's internal headers in lib/, the bus description in
# proto/), so this catches a file it names that has moved.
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

# The folders setup.py builds from, copied, so that pip's in-tree build
# leaves the sources alone: a source it names elsewhere is missing here as
# it would be for a user whose checkout no longer has it.
set(tree ${WORK_DIR}/checkout)
file(COPY ${SOURCE_DIR}/python ${SOURCE_DIR}/common ${SOURCE_DIR}/events ${SOURCE_DIR}/lib ${SOURCE_DIR}/proto DESTINATION ${tree}
  PATTERN build EXCLUDE PATTERN "*.egg-info" EXCLUDE PATTERN __pycache__ EXCLUDE)

# The README's commands as written, from the checkout's top: a venv that
# sees Debian's setuptools and pybind11, then pip in it. Offline.
set(venv ${WORK_DIR}/pexor-venv)
execute_process(COMMAND ${PYTHON} -m venv --system-site-packages ${venv}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result)
  message(FATAL_ERROR "python3 -m venv --system-site-packages failed (Debian: python3-venv):\n${out}\n${err}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1
    ${venv}/bin/pip install --no-build-isolation ./python
  WORKING_DIRECTORY ${tree}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result)
  message(FATAL_ERROR "pip install --no-build-isolation ./python in the venv failed:\n${out}\n${err}")
endif()

# Loaded with every symbol resolved (Python's dlopen is RTLD_NOW), against
# the installed library rather than the build tree's, by the venv's Python
# with no PYTHONPATH: what pip installed is what a user imports.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH LD_LIBRARY_PATH=${lib_dir} PYTHONDONTWRITEBYTECODE=1
    ${venv}/bin/python -c "import pexor, pexor._pexor as m; print(m.__file__)"
  WORKING_DIRECTORY ${WORK_DIR}  # not the build tree's python/, which holds a pexor too
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result)
  message(FATAL_ERROR "the module pip built does not import:\n${out}\n${err}")
endif()
string(FIND "${out}" "${venv}/lib/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "pexor was imported from ${out}, not from what pip installed in ${venv}")
endif()
message(STATUS "built with pip in a venv and imported: ${out}")
