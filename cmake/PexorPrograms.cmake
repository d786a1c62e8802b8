# The registry of the project's programs: every program a user runs is one
# pexor_program() call beside its add_executable(), and whatever loops over
# the programs (the tests' paths, the command-line and manual-page suites)
# reads the list from here, so a program added is covered without a test
# being touched.
#
#   pexor_program(NAME [OWN_COMMAND_LINE])
#
# OWN_COMMAND_LINE: a program that does not take the shared command line of
# common/command_line.hpp (pexor-client, whose options are its own and older:
# -h with the usage on standard error, no --version).
#
#   pexor_programs(VAR)
#
# sets VAR to the registered names, in the order they were registered.
include_guard(GLOBAL)

function(pexor_program name)
  cmake_parse_arguments(PARSE_ARGV 1 program "OWN_COMMAND_LINE" "" "")
  if(NOT TARGET ${name})
    message(FATAL_ERROR "pexor_program(${name}): no such target")
  endif()
  set_property(GLOBAL APPEND PROPERTY PEXOR_PROGRAMS ${name})
  set_property(TARGET ${name} PROPERTY PEXOR_OWN_COMMAND_LINE ${program_OWN_COMMAND_LINE})
endfunction()

function(pexor_programs var)
  get_property(names GLOBAL PROPERTY PEXOR_PROGRAMS)
  set(${var} ${names} PARENT_SCOPE)
endfunction()
