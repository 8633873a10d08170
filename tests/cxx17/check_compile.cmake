# cmake -DCOMPILER=... -DINCLUDE_DIR=... -DSOURCE=... -P check_compile.cmake
# Compiles SOURCE as C++17 (syntax only) and checks the outcome that its
# first line expects (see CMakeLists.txt).
file(STRINGS "${SOURCE}" first_line LIMIT_COUNT 1)
execute_process(
  COMMAND "${COMPILER}" -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I "${INCLUDE_DIR}" "${SOURCE}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(first_line MATCHES "^// expect: compiles$")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} does not compile as C++17:\n${output}")
  endif()
elseif(first_line MATCHES "^// expect error: (.+)$")
  set(text "${CMAKE_MATCH_1}")
  if(status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} compiled as C++17; it must fail with \"${text}\"")
  endif()
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SOURCE} failed to compile, but without \"${text}\":\n${output}")
  endif()
else()
  message(FATAL_ERROR "${SOURCE}: the first line says neither '// expect: compiles' nor '// expect error: <text>'")
endif()
message(STATUS "${SOURCE}: as expected")
