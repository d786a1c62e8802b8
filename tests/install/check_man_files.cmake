# In a manual page's FILES section, each path set on a line of its own
# (.I /path) must open its entry: right after .TP, or it runs into the
# entry before it as a plain word of its text.
#   cmake -DPAGE=file -P check_man_files.cmake
file(STRINGS ${PAGE} lines)
set(in_files FALSE)
set(previous "")
set(faults "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\.SH ")
    if(line MATCHES "^\\.SH FILES")
      set(in_files TRUE)
    else()
      set(in_files FALSE)
    endif()
  elseif(in_files AND line MATCHES "^\\.I /" AND NOT previous STREQUAL ".TP")
    string(APPEND faults "\n  ${line} (after: ${previous})")
  endif()
  set(previous "${line}")
endforeach()
if(faults)
  message(FATAL_ERROR "${PAGE}: FILES entries without .TP:${faults}")
endif()
