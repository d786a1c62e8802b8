# pexor_install_config(FILE SUBDIR COMPONENT)
#
# Installs FILE into SUBDIR of the system configuration directory, chosen as
# GNUInstallDirs chooses CMAKE_INSTALL_FULL_SYSCONFDIR but for the prefix of
# the install itself, so that `cmake --install --prefix /usr` of a tree
# configured for /usr/local lands where a configure for /usr would: /etc for
# the prefixes / and /usr, /etc/opt/NAME for /opt/NAME, PREFIX/etc for any
# other. An absolute CMAKE_INSTALL_SYSCONFDIR (the Debian build's /etc) is
# taken as it is. The programs read /etc/pexor/, so only the first two are
# where they look without an option.
include_guard(GLOBAL)
include(GNUInstallDirs)

function(pexor_install_config file subdir component)
  get_filename_component(file "${file}" ABSOLUTE)
  set(sysconfdir "${CMAKE_INSTALL_SYSCONFDIR}")
  set(code [=[
set(pexor_etc [[@sysconfdir@]])
if(NOT IS_ABSOLUTE "${pexor_etc}")
  string(REGEX REPLACE "/+$" "" pexor_prefix "${CMAKE_INSTALL_PREFIX}")
  if(pexor_prefix STREQUAL "" OR pexor_prefix STREQUAL "/usr")
    set(pexor_etc "/${pexor_etc}")
  elseif(pexor_prefix MATCHES "^/opt/")
    set(pexor_etc "/${pexor_etc}${pexor_prefix}")
  else()
    set(pexor_etc "${pexor_prefix}/${pexor_etc}")
  endif()
endif()
file(INSTALL DESTINATION "${pexor_etc}/@subdir@" TYPE FILE FILES [[@file@]])
]=])
  string(CONFIGURE "${code}" code @ONLY)
  install(CODE "${code}" COMPONENT ${component})
endfunction()
