# Pin objects, trigger synchronisation, endstops and the simulated microcontroller:
# part of the MCU library.
target_sources(zelto_mcu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pin_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pin_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trsync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endstop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simulated.cpp)

printer_test(NAME zelto_mcu_pinobjs_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pin_objects_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trsync_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/simulated_test.cpp
  DEPS zelto_mcu
  TSAN)
target_compile_definitions(zelto_mcu_pinobjs_test PRIVATE
  MCU_DICTIONARY_FILE="${CMAKE_SOURCE_DIR}/sim/mcu/dictionary.json")
