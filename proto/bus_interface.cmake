# Writes the C++ header of the service's bus interface from its description
# (com.quorvel.Pexor1.xml): the bus name, object path and interface, each
# method's and property's member and signatures, the error names, and the
# description's text.
#
#   cmake -DXML=FILE -DOUT=HEADER -DREQUIRED=ITEM,ITEM... -P bus_interface.cmake
#
# REQUIRED lists what the code takes from the header (method:NAME,
# property:NAME, error:NAME); a description without one of them stops the
# build here, naming it, rather than later as a compiler error.
#
# Only the subset of XML that introspection data uses is read: elements and
# double-quoted attributes, comments, no entities. The one interface outside
# org.freedesktop.DBus is the service's; the standard ones are served as they
# stand but not generated.
cmake_minimum_required(VERSION 3.25)

foreach(variable XML OUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "bus_interface.cmake: -D${variable}= is missing")
  endif()
endforeach()

string(REPLACE "," ";" REQUIRED "${REQUIRED}")

function(fail text)
  message(FATAL_ERROR "${XML}: ${text}")
endfunction()

file(READ "${XML}" source)
if(source MATCHES ";|\\[|\\]")
  # CMake's lists would split or join the text there.
  fail("';', '[' and ']' are not read here; spell them as character references")
endif()
# Comments may hold anything but "--".
string(REGEX REPLACE "<!--([^-]|-[^-])*-->" "" text "${source}")
if(text MATCHES "<!--")
  fail("a comment is not closed")
endif()

# The value of attribute NAME of the start tag TAG, or "" when it has none.
function(attribute out tag name)
  if(tag MATCHES "[ \t\r\n]${name}[ \t\r\n]*=[ \t\r\n]*\"([^\"]*)\"")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The elements named NAME in TEXT, in order: <out>_tags their start tags and,
# in step, <out>_bodies what lies between start and end tag, each behind an
# x (read them with body_at(); empty for <NAME .../>); <out>_rest is TEXT
# without them. Elements of one name do not nest in introspection data.
function(elements out text name)
  set(tags "")
  set(bodies "")
  set(rest "")
  string(LENGTH "${name}" name_length)
  while(TRUE)
    string(REGEX MATCH "<${name}([ \t\r\n][^>]*)?>" tag "${text}")
    if(tag STREQUAL "")
      break()
    endif()
    string(FIND "${text}" "${tag}" start)
    string(LENGTH "${tag}" tag_length)
    string(SUBSTRING "${text}" 0 ${start} before)
    string(APPEND rest "${before}")
    math(EXPR after_tag "${start} + ${tag_length}")
    string(SUBSTRING "${text}" ${after_tag} -1 text)
    if(tag MATCHES "/>$")
      set(body "")
    else()
      string(FIND "${text}" "</${name}>" end)
      if(end LESS 0)
        fail("${tag} is not closed")
      endif()
      string(SUBSTRING "${text}" 0 ${end} body)
      math(EXPR after_end "${end} + ${name_length} + 3")
      string(SUBSTRING "${text}" ${after_end} -1 text)
    endif()
    # The x keeps an empty body a list element (the text holds no ';').
    list(APPEND tags "${tag}")
    list(APPEND bodies "x${body}")
  endwhile()
  string(APPEND rest "${text}")
  set(${out}_tags "${tags}" PARENT_SCOPE)
  set(${out}_bodies "${bodies}" PARENT_SCOPE)
  set(${out}_rest "${rest}" PARENT_SCOPE)
endfunction()

function(body_at out list index)
  list(GET list ${index} body)
  string(SUBSTRING "${body}" 1 -1 body)
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

# A D-Bus type as sd-bus enters it: for an array its element, and the
# contents of a dictionary entry or a structure (of the element, for an
# array of them).
function(type_lines out indent type)
  set(lines "${indent}static constexpr const char *kType = \"${type}\";\n")
  set(inner "${type}")
  if(type MATCHES "^a(.+)$")
    set(inner "${CMAKE_MATCH_1}")
    string(APPEND lines "${indent}static constexpr const char *kElement = \"${inner}\";\n")
  endif()
  if(inner MATCHES "^[{(](.+)[)}]$")
    string(APPEND lines "${indent}static constexpr const char *kContents = \"${CMAKE_MATCH_1}\";\n")
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(check_identifier what value)
  if(NOT value MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    fail("${what} \"${value}\" is not a name a C++ constant can have")
  endif()
endfunction()

function(check_type what type)
  if(type STREQUAL "" OR NOT type MATCHES "^[ybnqiuxtdhsogva(){}]+$")
    fail("${what} has no D-Bus type (type=\"${type}\")")
  endif()
endfunction()

# --- the object ---------------------------------------------------------------

string(REGEX MATCH "<node([ \t\r\n][^>]*)?>" root "${text}")
attribute(path "${root}" name)
if(NOT path MATCHES "^/")
  fail("the root <node> needs name=\"/OBJECT/PATH\": the path the service serves")
endif()

elements(interface "${text}" interface)
set(service_tag "")
set(index 0)
foreach(tag IN LISTS interface_tags)
  attribute(name "${tag}" name)
  if(NOT name MATCHES "^org\\.freedesktop\\.DBus\\.")
    if(NOT service_tag STREQUAL "")
      fail("more than one interface outside org.freedesktop.DBus; the header describes one")
    endif()
    set(service_tag "${tag}")
    body_at(service_body "${interface_bodies}" ${index})
    set(interface_name "${name}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
if(service_tag STREQUAL "")
  fail("no <interface> of the service (outside org.freedesktop.DBus)")
endif()

elements(method "${service_body}" method)
elements(property "${method_rest}" property)
elements(annotation "${property_rest}" annotation)
elements(signal "${annotation_rest}" signal)
if(NOT signal_tags STREQUAL "")
  fail("${interface_name} has signals; the header does not describe them yet")
endif()

set(bus_name "")
set(errors "")
foreach(tag IN LISTS annotation_tags)
  attribute(key "${tag}" name)
  attribute(value "${tag}" value)
  if(key MATCHES "^(.+)\\.BusName$")
    set(bus_name "${value}")
  elseif(key MATCHES "^(.+)\\.Error$")
    list(APPEND errors "${value}")
  endif()
endforeach()
if(bus_name STREQUAL "")
  fail("${interface_name} needs <annotation name=\"NAME.BusName\" value=\"NAME\"/>: the name that owns the object")
endif()

# --- the header ---------------------------------------------------------------

get_filename_component(xml_name "${XML}" NAME)
set(out "// The service's bus interface, generated from ${xml_name} by
// bus_interface.cmake at build time; edit the description, not this file.
// For the library and the service stand-in only: the public header does not
// name the bus.
#pragma once

// The bus name as a literal, for text that spells it.
#define PEXOR_BUS_NAME \"${bus_name}\"

namespace pexor::bus {

inline constexpr const char *kName = PEXOR_BUS_NAME;
inline constexpr const char *kPath = \"${path}\";
inline constexpr const char *kInterface = \"${interface_name}\";

// The errors the service answers calls and property reads with.
namespace error {
")
set(found "")
set(error_constants "")
foreach(error IN LISTS errors)
  string(FIND "${error}" "." dot REVERSE)
  math(EXPR dot "${dot} + 1")
  string(SUBSTRING "${error}" ${dot} -1 short)
  check_identifier("the error" "${short}")
  if("error:${short}" IN_LIST found)
    fail("the error ${short} is named twice")
  endif()
  list(APPEND found "error:${short}")
  string(APPEND out "inline constexpr const char *k${short} = \"${error}\";\n")
  list(APPEND error_constants "error::k${short}")
endforeach()
list(JOIN error_constants ", " error_constants)
string(APPEND out "}  // namespace error
inline constexpr const char *kErrors[] = {${error_constants}};

// Methods: the member, the signatures of its input and output, and each
// argument's type.
")

set(index 0)
foreach(tag IN LISTS method_tags)
  attribute(member "${tag}" name)
  check_identifier("the method" "${member}")
  list(APPEND found "method:${member}")
  body_at(body "${method_bodies}" ${index})
  math(EXPR index "${index} + 1")
  elements(arg "${body}" arg)
  set(in "")
  set(result "")
  set(arg_lines "")
  foreach(arg_tag IN LISTS arg_tags)
    attribute(arg_name "${arg_tag}" name)
    attribute(type "${arg_tag}" type)
    attribute(direction "${arg_tag}" direction)
    check_identifier("an argument of ${member}" "${arg_name}")
    check_type("the argument ${arg_name} of ${member}" "${type}")
    if(direction STREQUAL "" OR direction STREQUAL "in")
      string(APPEND in "${type}")
    elseif(direction STREQUAL "out")
      string(APPEND result "${type}")
    else()
      fail("the argument ${arg_name} of ${member} has direction \"${direction}\"")
    endif()
    type_lines(lines "        " "${type}")
    string(APPEND arg_lines "    struct ${arg_name} {\n${lines}    };\n")
  endforeach()
  string(APPEND out "struct ${member} {
    static constexpr const char *kName = \"${member}\";
    static constexpr const char *kIn = \"${in}\";
    static constexpr const char *kOut = \"${result}\";
${arg_lines}};
")
endforeach()

string(APPEND out "\n// Properties: the member and its type.\n")
foreach(tag IN LISTS property_tags)
  attribute(member "${tag}" name)
  attribute(type "${tag}" type)
  attribute(access "${tag}" access)
  check_identifier("the property" "${member}")
  check_type("the property ${member}" "${type}")
  if(NOT access MATCHES "^(read|write|readwrite)$")
    fail("the property ${member} has access \"${access}\"")
  endif()
  list(APPEND found "property:${member}")
  type_lines(lines "    " "${type}")
  string(APPEND out "struct ${member} {\n    static constexpr const char *kName = \"${member}\";\n${lines}};\n")
endforeach()

foreach(needed IN LISTS REQUIRED)
  if(NOT needed IN_LIST found)
    string(REPLACE ":" " " needed "${needed}")
    fail("${interface_name} has no ${needed}, which the code takes from the header")
  endif()
endforeach()

# The served text, as it stands in the file.
if(source MATCHES "\\)pexor_xml\"")
  fail("the text holds the end of the raw string it is written in")
endif()
string(APPEND out "
// The description itself: the stand-in's answer to Introspect.
inline constexpr const char kIntrospection[] = R\"pexor_xml(${source})pexor_xml\";

}  // namespace pexor::bus
")

file(WRITE "${OUT}" "${out}")
