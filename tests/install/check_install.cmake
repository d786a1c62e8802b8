# Stage an install of the build tree with DESTDIR, compare the staged files
# with the layout integrators rely on, then build and run a consumer against
# it through find_package and through pkg-config.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DC_ONLY_CONSUMER_DIR=...
#         -DPREFIX=/usr
#         -DLIBDIR=... -DINCLUDEDIR=... -DBINDIR=... -DMANDIR=... -DDATADIR=...
#         -DSYSTEMD_UNITDIR=... -DSYSUSERSDIR=... (relative to PREFIX, or absolute)
#         -DSYSCONFDIR=... (relative: to / with the prefix /usr, as GNUInstallDirs has it; or absolute)
#         -DVERSION=x.y.z -DWITH_LOGGER=ON|OFF -DWITH_SIM=ON|OFF
#         [-DTOOLCHAIN=file] [-DEMULATOR=prog] [-DGENERATOR=name] [-DCONSUMER_FLAGS=flags]
#         -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR C_ONLY_CONSUMER_DIR PREFIX LIBDIR INCLUDEDIR BINDIR MANDIR DATADIR SYSTEMD_UNITDIR SYSUSERSDIR VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(stage ${WORK_DIR}/stage)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# --- the staged layout: exactly these files, no more ---
# Written out here, not taken from the build's registry of programs: this is
# what we mean to ship, checked against what the install rules lay down.
string(REGEX MATCH "^[0-9]+" soversion "${VERSION}")
# Configuration files under /etc with the prefix /usr, where the programs
# look (pexor-mqtt: /etc/pexor/mqtt.conf), never /usr/etc.
if(IS_ABSOLUTE "${SYSCONFDIR}")
  set(etc "${SYSCONFDIR}")
elseif(PREFIX STREQUAL "/usr")
  set(etc "/${SYSCONFDIR}")
else()
  message(FATAL_ERROR "the layout below is the one for the prefix /usr, not ${PREFIX}")
endif()
set(root ${stage}${PREFIX})
set(lib ${LIBDIR})
set(expected
  ${BINDIR}/pexor-client
  ${BINDIR}/pexor-dump
  ${BINDIR}/pexor-render
  ${BINDIR}/pexor-top
  ${INCLUDEDIR}/pexor.pb-c.h
  ${INCLUDEDIR}/pexor/subscriber.hpp
  ${INCLUDEDIR}/pexor_subscriber.h
  ${INCLUDEDIR}/pexor_subscriber_version.h
  ${lib}/cmake/PexorSubscriber/PexorSubscriberConfig.cmake
  ${lib}/cmake/PexorSubscriber/PexorSubscriberConfigVersion.cmake
  ${lib}/libpexor-subscriber.so
  ${lib}/libpexor-subscriber.so.${soversion}
  ${lib}/libpexor-subscriber.so.${VERSION}
  ${lib}/pkgconfig/libpexor-subscriber.pc
  ${MANDIR}/man1/pexor-client.1
  ${MANDIR}/man1/pexor-dump.1
  ${DATADIR}/dbus-1/system.d/pexor-client.conf
  ${SYSTEMD_UNITDIR}/pexor-client.service
  ${SYSUSERSDIR}/pexor-client.conf
  ${MANDIR}/man1/pexor-render.1
  ${MANDIR}/man1/pexor-top.1
  ${MANDIR}/man5/pexor-events.5
  ${MANDIR}/man5/pexor-zones.5
  ${MANDIR}/man3/libpexor-subscriber.3
  ${BINDIR}/pexor-mqtt
  ${MANDIR}/man1/pexor-mqtt.1
  ${SYSTEMD_UNITDIR}/pexor-mqtt.service
  ${etc}/pexor/mqtt.conf
  ${BINDIR}/pexor-web
  ${MANDIR}/man1/pexor-web.1
  ${SYSTEMD_UNITDIR}/pexor-web.service)
foreach(function create set_receive_empty_hits close connect disconnect get_version
                 event_listener available_det_classes det_class_string)
  list(APPEND expected ${MANDIR}/man3/pexor_subscriber_${function}.3)
endforeach()
if(WITH_LOGGER)
  list(APPEND expected ${lib}/liblogger.so.0 ${lib}/liblogger.so.0.0.0)
endif()
if(WITH_SIM)
  list(APPEND expected ${BINDIR}/pexor-sim ${MANDIR}/man1/pexor-sim.1 ${DATADIR}/pexor-sim/private-bus.conf)
endif()
if(WITH_PYTHON)
  # The Python package, wherever its install directory is: its files by name.
  file(GLOB_RECURSE python_files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*/python3*/*/pexor/*)
  set(python_names "")
  foreach(file ${python_files})
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "^_pexor\\..*\\.so$" "_pexor.so" name "${name}")
    list(APPEND python_names ${name})
  endforeach()
  list(SORT python_names)
  if(NOT python_names STREQUAL "__init__.py;__init__.pyi;_errors.py;_pexor.pyi;_pexor.so;py.typed")
    message(FATAL_ERROR "the Python package's files differ: ${python_files}")
  endif()
  list(APPEND expected ${python_files})
endif()
# Paths in the stage: under the prefix, or where an absolute directory says
# (the Debian build puts the unit under /lib).
set(expected_in_stage "")
foreach(path IN LISTS expected)
  if(IS_ABSOLUTE "${path}")
    string(REGEX REPLACE "^/+" "" path "${path}")
  else()
    string(REGEX REPLACE "^/+" "" prefix "${PREFIX}/")
    set(path "${prefix}${path}")
  endif()
  list(APPEND expected_in_stage "${path}")
endforeach()
list(SORT expected_in_stage)
file(GLOB_RECURSE everything LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
list(SORT everything)
if(NOT everything STREQUAL expected_in_stage)
  string(REPLACE ";" "\n  " e "${expected_in_stage}")
  string(REPLACE ";" "\n  " s "${everything}")
  message(FATAL_ERROR "staged files differ\nexpected:\n  ${e}\nstaged:\n  ${s}")
endif()

# The soname chain: dev link -> soname link -> the versioned file.
file(READ_SYMLINK ${root}/${lib}/libpexor-subscriber.so dev_target)
file(READ_SYMLINK ${root}/${lib}/libpexor-subscriber.so.${soversion} soname_target)
if(NOT dev_target STREQUAL "libpexor-subscriber.so.${soversion}"
   OR NOT soname_target STREQUAL "libpexor-subscriber.so.${VERSION}"
   OR IS_SYMLINK ${root}/${lib}/libpexor-subscriber.so.${VERSION})
  message(FATAL_ERROR "bad links: .so -> ${dev_target}, .so.${soversion} -> ${soname_target}")
endif()

# The .pc names the install prefix, not the staging directory.
file(STRINGS ${root}/${lib}/pkgconfig/libpexor-subscriber.pc pc_prefix REGEX "^prefix=")
if(NOT pc_prefix STREQUAL "prefix=${PREFIX}")
  message(FATAL_ERROR "libpexor-subscriber.pc has '${pc_prefix}', expected prefix=${PREFIX}")
endif()

# Installed under another prefix than configured, the .pc follows it.
run(${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/moved ${CMAKE_COMMAND} --install ${BUILD_DIR}
    --prefix /opt/pexor --component development)
file(STRINGS ${WORK_DIR}/moved/opt/pexor/${lib}/pkgconfig/libpexor-subscriber.pc moved_prefix REGEX "^prefix=")
if(NOT moved_prefix STREQUAL "prefix=/opt/pexor")
  message(FATAL_ERROR "installed with --prefix /opt/pexor, the .pc has '${moved_prefix}'")
endif()

# Under other prefixes, configuration goes where GNUInstallDirs puts it for
# them (the programs then need to be told where it is).
if(NOT IS_ABSOLUTE "${SYSCONFDIR}")
  foreach(case "/usr/local;usr/local/${SYSCONFDIR}" "/opt/pexor;${SYSCONFDIR}/opt/pexor" "/;${SYSCONFDIR}")
    list(GET case 0 prefix)
    list(GET case 1 want)
    string(MAKE_C_IDENTIFIER "${prefix}" tag)
    set(dest ${WORK_DIR}/config${tag})
    run(${CMAKE_COMMAND} -E env DESTDIR=${dest} ${CMAKE_COMMAND} --install ${BUILD_DIR}
        --prefix ${prefix} --component mqtt)
    if(NOT EXISTS ${dest}/${want}/pexor/mqtt.conf)
      file(GLOB_RECURSE got LIST_DIRECTORIES false RELATIVE ${dest} ${dest}/*mqtt.conf)
      message(FATAL_ERROR "installed with --prefix ${prefix}, mqtt.conf is at '${got}', expected ${want}/pexor/mqtt.conf")
    endif()
  endforeach()
endif()

# A consumer needs protobuf-c's development files (pexor.pb-c.h includes its
# header), not libsystemd's: the .pc must resolve with only protobuf-c's .pc
# around.
execute_process(COMMAND pkg-config --variable=pcfiledir libprotobuf-c
  OUTPUT_VARIABLE protobuf_pc_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc EQUAL 0 AND EXISTS "${protobuf_pc_dir}/libprotobuf-c.pc")
  set(only_protobuf ${WORK_DIR}/pc-only-protobuf-c)
  file(COPY ${protobuf_pc_dir}/libprotobuf-c.pc DESTINATION ${only_protobuf})
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${only_protobuf} PKG_CONFIG_PATH=${root}/${lib}/pkgconfig
      PKG_CONFIG_SYSROOT_DIR=${stage} pkg-config --cflags --libs libpexor-subscriber)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${only_protobuf} PKG_CONFIG_PATH=${root}/${lib}/pkgconfig
      PKG_CONFIG_SYSROOT_DIR=${stage} pkg-config --print-requires --print-requires-private libpexor-subscriber)
  string(STRIP "${run_output}" requires)
  if(NOT requires STREQUAL "libprotobuf-c")
    message(FATAL_ERROR "libpexor-subscriber.pc requires '${requires}', expected only libprotobuf-c")
  endif()
else()
  message(FATAL_ERROR "pkg-config finds no libprotobuf-c.pc")
endif()

# --- consumers, configured as their owners would ---
set(common)
if(TOOLCHAIN)
  list(APPEND common -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
if(GENERATOR)
  list(APPEND common -G ${GENERATOR})
endif()
if(CONSUMER_FLAGS)
  list(APPEND common "-DCMAKE_C_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}")
endif()
set(via_package -DVIA=package -DCMAKE_PREFIX_PATH=${root})
set(via_pkgconfig -DVIA=pkgconfig -DSTAGED_PKG_CONFIG_PATH=${root}/${lib}/pkgconfig -DSTAGED_SYSROOT=${stage})
set(via_c_only -DCMAKE_PREFIX_PATH=${root})

foreach(via package pkgconfig c_only)
  set(build ${WORK_DIR}/consumer-${via})
  if(via STREQUAL "c_only")
    set(source ${C_ONLY_CONSUMER_DIR})
    set(programs consumer-c)
  else()
    set(source ${CONSUMER_DIR})
    set(programs consumer-c consumer-cxx)
  endif()
  run(${CMAKE_COMMAND} -S ${source} -B ${build} ${common} ${via_${via}})
  run(${CMAKE_COMMAND} --build ${build})
  foreach(program ${programs})
    # No bus reachable: create must fail as it does without a service.
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/${lib}
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=${WORK_DIR}/no-bus
        ${EMULATOR} ${build}/${program})
    if(program STREQUAL "consumer-c")
      set(want "c consumer: codec 2 bytes, create -7, headers of ${VERSION}\n")
    else()
      set(want "c++ consumer: create -7, empty")
    endif()
    string(FIND "${run_output}" "${want}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "${via} ${program}: expected '${want}', got:\n${run_output}")
    endif()
  endforeach()
  message(STATUS "consumer through ${via}: built and ran")
endforeach()
