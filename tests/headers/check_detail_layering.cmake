cmake_minimum_required(VERSION 3.21)

# The detail headers are what the public types are built on: each includes
# only other detail headers, the standard library and POSIX, never a public
# header of the library. The includes listed in `known` are the ones still
# to be moved below the line (each a public header that a detail header
# needs today); any other is refused, naming the header and the include.
file(GLOB headers RELATIVE ${INCLUDE_DIR}/detail ${INCLUDE_DIR}/detail/*.hpp)
set(known
    "lock_checks.hpp:config.hpp"
    "lock_owner.hpp:config.hpp" "lock_owner.hpp:thread_exceptions.hpp" "lock_owner.hpp:thread_safety.hpp"
    "native_mutex.hpp:config.hpp" "native_mutex.hpp:thread_exceptions.hpp" "native_mutex.hpp:thread_safety.hpp"
    "thread_data.hpp:condition_variable.hpp" "thread_data.hpp:config.hpp" "thread_data.hpp:mutex.hpp"
    "thread_data.hpp:thread_safety.hpp"
    "thread_set.hpp:config.hpp" "thread_set.hpp:mutex.hpp" "thread_set.hpp:thread_safety.hpp"
    "make_ready_locked.hpp:thread_safety.hpp")
set(offenders "")
foreach(header IN LISTS headers)
  file(STRINGS ${INCLUDE_DIR}/detail/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]qen_kelvo/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]qen_kelvo/([^>\"]*)[>\"].*$" "\\1" included "${line}")
    if(included MATCHES "^detail/")
      continue()
    endif()
    if(NOT "${header}:${included}" IN_LIST known)
      list(APPEND offenders "detail/${header} includes qen_kelvo/${included}")
    endif()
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
