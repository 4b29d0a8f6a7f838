# The microcontroller link's part of the low-level layer: message blocks, the host
# run-time helpers, the poll reactor and the serial queue engine.
target_sources(zelto_chelper PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/msgblock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostrt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pollreactor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serialqueue.cpp)
target_link_libraries(zelto_chelper PUBLIC Threads::Threads)

printer_test(NAME zelto_chelper_link_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/msgblock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hostrt_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serialqueue_test.cpp
  DEPS zelto_chelper)

printer_fuzz_target(NAME zelto_chelper_msgblock_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/msgblock_fuzz.cpp
  DEPS zelto_chelper
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/testdata/fuzz/zelto_chelper_msgblock_fuzz)
