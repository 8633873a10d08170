cmake_minimum_required(VERSION 3.21)

# Compiles SOURCE, which must not compile, and checks that the compiler's
# first error is the library's own refusal: it carries EXPECTED, and the
# compiler says little else (at most MAX_LINES lines in all), so that a user
# reads why before anything of the library's internals.
execute_process(
    COMMAND ${CXX} -std=${STANDARD} -fsyntax-only -I${INCLUDE_DIR} ${SOURCE}
    RESULT_VARIABLE result
    ERROR_VARIABLE errors
    OUTPUT_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled; it must be refused")
endif()
string(FIND "${errors}" "${EXPECTED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the refusal of ${SOURCE} does not say \"${EXPECTED}\":\n${errors}")
endif()
string(REGEX MATCHALL "\n" newlines "${errors}")
list(LENGTH newlines lines)
if(lines GREATER MAX_LINES)
  message(FATAL_ERROR "the refusal of ${SOURCE} takes ${lines} lines (at most ${MAX_LINES}):\n${errors}")
endif()
