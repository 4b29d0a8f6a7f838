# Runs TOOL (through EMULATOR, when set) with OPTIONS (if any) on INPUT into OUTPUT and
# fails unless OUTPUT equals EXPECTED byte for byte.
execute_process(COMMAND ${EMULATOR} ${TOOL} ${OPTIONS} ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "stepreplay exited with ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED} RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "output differs: diff ${OUTPUT} ${EXPECTED}")
endif()
