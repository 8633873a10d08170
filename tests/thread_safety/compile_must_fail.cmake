# Compiles SOURCE with COMPILER, FLAGS and -DQK_RACE=RACE; succeeds only when
# the compiler fails and its output holds EXPECTED.
execute_process(COMMAND ${COMPILER} ${FLAGS} -DQK_RACE=${RACE} ${SOURCE}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "compiled without an error, but must be refused:\n${out}${err}")
endif()
string(FIND "${err}" "${EXPECTED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "refused, but not with \"${EXPECTED}\":\n${err}")
endif()
message(STATUS "refused as expected: ${EXPECTED}")
