cmake_minimum_required(VERSION 3.21)

# The detail headers are what the public types are built on: each includes
# only other detail headers, the standard library and POSIX, never a public
# header of the library (the headers built on the public mutex and
# condition, such as the thread record, live in internal/). Any include of a
# public header is refused, naming the header and the include.
file(GLOB headers RELATIVE ${INCLUDE_DIR}/detail ${INCLUDE_DIR}/detail/*.hpp)
set(offenders "")
foreach(header IN LISTS headers)
  file(STRINGS ${INCLUDE_DIR}/detail/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]qen_kelvo/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]qen_kelvo/([^>\"]*)[>\"].*$" "\\1" included "${line}")
    if(included MATCHES "^detail/")
      continue()
    endif()
    list(APPEND offenders "detail/${header} includes qen_kelvo/${included}")
  endforeach()
endforeach()
list(LENGTH headers count)
if(count LESS 5)
  message(FATAL_ERROR "found only ${count} headers below ${INCLUDE_DIR}/detail")
endif()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "detail headers that include a public header:\n  ${text}")
endif()
