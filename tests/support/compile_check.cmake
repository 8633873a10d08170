# cmake -DCOMPILER=<compiler> "-DFLAGS=<flag;flag...>" -DSOURCE=<file>
#       [-DEXPECTED=<text>] -P compile_check.cmake
# Compiles SOURCE with COMPILER and FLAGS and checks the outcome. With
# EXPECTED, the compiler must refuse SOURCE with EXPECTED in its output.
# Without it, SOURCE's first line says what to expect:
#   // expect: compiles          the compile must succeed
#   // expect error: <text>      it must fail with <text> in the output
set(must_compile FALSE)
if(NOT DEFINED EXPECTED)
  file(STRINGS "${SOURCE}" first_line LIMIT_COUNT 1)
  if(first_line MATCHES "^// expect: compiles$")
    set(must_compile TRUE)
  elseif(first_line MATCHES "^// expect error: (.+)$")
    set(EXPECTED "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "${SOURCE}: the first line says neither '// expect: compiles' nor '// expect error: <text>'")
  endif()
endif()
execute_process(COMMAND "${COMPILER}" ${FLAGS} "${SOURCE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(must_compile)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} does not compile:\n${output}")
  endif()
  message(STATUS "${SOURCE}: compiles, as expected")
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but must be refused with \"${EXPECTED}\":\n${output}")
endif()
string(FIND "${output}" "${EXPECTED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} was refused, but not with \"${EXPECTED}\":\n${output}")
endif()
message(STATUS "${SOURCE}: refused as expected: ${EXPECTED}")
