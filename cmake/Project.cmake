# Build conventions shared by every package directory.
#
# Build types:
#   Release - what the run command uses.
#   Test    - -Og -g1 with AddressSanitizer and UndefinedBehaviorSanitizer; what the
#             test command and CI use.
#   Tsan    - -O1 -g1 with ThreadSanitizer, for the concurrency tests.

option(PRINTER_WERROR "Treat compiler warnings as errors" ON)

set(PRINTER_COMMON_FLAGS -Wall -Wextra -ffp-contract=off -fno-fast-math)
if(PRINTER_WERROR)
  list(APPEND PRINTER_COMMON_FLAGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${PRINTER_COMMON_FLAGS}>")
# 64-bit file offsets and inode numbers on the 32-bit board as well: G-code files pass
# 2 GiB, and directory listings and stat calls fail outright on file systems with 64-bit
# inodes or directory cookies without them. (A 64-bit machine has them anyway; time_t
# stays at the C library's 32 bits on the board: see docs/decisions/board-build.md.)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:C>:-Wall;-Wextra;-ffp-contract=off>")

set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g1 -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -g1 -DNDEBUG")
# Line tables only (-g1): the sanitizers' reports and stack traces name file and line,
# and the trees stay a third of the size (the full suite links hundreds of executables).
# The Test type at -Og and not -O1: its units compile in a quarter to two fifths less time
# (the Test tree is the largest part of a cold test run's compile work), and its serial
# tests still keep their real-time deadlines in the same time as at -O1. The Tsan type
# stays at -O1: at -Og, GCC 12's ThreadSanitizer runtime crashed in dozens of the
# concurrency tests' cases (a segmentation fault while hashing a stack in its own depot).
set(CMAKE_CXX_FLAGS_TEST "-Og -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined")
set(CMAKE_C_FLAGS_TEST "${CMAKE_CXX_FLAGS_TEST}")
set(CMAKE_EXE_LINKER_FLAGS_TEST "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_TEST "-fsanitize=address,undefined")
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread")
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread")
# The sanitizer trees link some six hundred executables of 100-500 MB each. LLD links
# them in a fifth of the default linker's time, and compressed debug sections halve what
# they take on disk (zlib: the sanitizers' own symbolizer reads no other kind). The Test
# tree's executables are not position-independent: their millions of relative
# relocations (one per sanitizer check record) would otherwise be a quarter of each file.
find_program(PRINTER_LLD ld.lld)
if(PRINTER_LLD AND NOT CMAKE_CROSSCOMPILING)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_TEST
         " -fuse-ld=lld -no-pie -Wl,--compress-debug-sections=zlib")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_TSAN " -fuse-ld=lld -Wl,--compress-debug-sections=zlib")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_TEST " -fuse-ld=lld -Wl,--compress-debug-sections=zlib")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_TSAN " -fuse-ld=lld -Wl,--compress-debug-sections=zlib")
endif()

# Static libraries are thin archives: they name their members' object files, which stay
# in the tree beside them, instead of holding a second copy of each (half a gigabyte in
# each tree that links statically). Nothing takes an archive out of the tree.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# The source root is the include root: code includes "common/format.h",
# "motionhost/internal/reactor/reactor.h" and so on.
set(PRINTER_SOURCE_ROOT "${CMAKE_SOURCE_DIR}")

# Adds every immediate subdirectory that has a CMakeLists.txt, in name order, so a new
# package is one new folder and no shared list has to be edited.
function(printer_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}"
       AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Precompiled headers, in the Test and Tsan types and the board build: one for every
# target of the tree (the standard headers most units include, and JSON:
# cmake/pch/product.h) and one for the tests (that and GoogleTest), each compiled once
# and reused by every target; they took a fifth off the Test tree's compile time. A
# target whose flags or definitions do not match the header's (it is compiled with none
# of a target's own) compiles without it, as before; hence no warning for a header not
# used. GCC 12 drops the diagnostic pragmas of a precompiled header, among them
# libstdc++'s own silencing of three warnings that its inlined string copies set off
# falsely at -O1 and above; those trees therefore turn the three off, as the header
# would. The host's Release tree does without the precompiled headers and so keeps the
# three warnings for our code. The compiler cache takes units built with one only with
# two sloppiness settings (the top-level CMakeLists.txt gives them to it).
set(PRINTER_PCH OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Test|Tsan)$" OR CMAKE_CROSSCOMPILING)
  set(PRINTER_PCH ON)
endif()
if(PRINTER_PCH AND NOT CMAKE_BUILD_TYPE STREQUAL "Test")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
endif()
set(CMAKE_PCH_WARN_INVALID OFF)
function(_printer_use_pch target kind)
  if(NOT PRINTER_PCH)
    return()
  endif()
  set(pch printer_${kind}_pch)
  if(NOT TARGET ${pch})
    add_library(${pch} STATIC "${PRINTER_SOURCE_ROOT}/cmake/pch/empty.cpp")
    target_include_directories(${pch} PRIVATE "${PRINTER_SOURCE_ROOT}")
    # The header is named as the code would include it, not by its path, so that the
    # generated file (and with it the compiler cache's key) is the same in every checkout.
    target_precompile_headers(${pch} PRIVATE "<cmake/pch/${kind}.h$<ANGLE-R>")
    if(kind STREQUAL "test")
      target_link_libraries(${pch} PRIVATE GTest::gmock GTest::gtest)
      _printer_board_test_flags(${pch})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# printer_library(NAME <target> SOURCES <files...> [DEPS <targets...>])
# One library per package directory: static, but shared in the Test type. There some six
# hundred sanitized test programs each held a copy of every library they use, 34 GB in all
# (mostly the sanitizers' check records), more than a CI machine's disk sometimes has
# free; as shared libraries each library's code is on the disk once. Every unit of the
# Test tree is compiled -fPIC, as a shared library's must be, so that all share one
# precompiled header (one made with other code-model flags is not used).
set(PRINTER_LIBRARY_KIND STATIC)
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  set(PRINTER_LIBRARY_KIND SHARED)
  add_compile_options(-fPIC)
endif()
function(printer_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${ARG_NAME} ${PRINTER_LIBRARY_KIND} ${ARG_SOURCES})
  # No <target>_EXPORTS definition: nothing uses it, and it would set each shared
  # library's units apart from the precompiled header's.
  set_target_properties(${ARG_NAME} PROPERTIES DEFINE_SYMBOL "")
  target_include_directories(${ARG_NAME} PUBLIC "${PRINTER_SOURCE_ROOT}")
  _printer_use_pch(${ARG_NAME} product)
  if(ARG_DEPS)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# Labels of the cases that the board build's run under qemu-user leaves out
# (scripts/board); a regular expression over a target's label list.
set(PRINTER_NOT_ON_QEMU "(^|;)(e2e|serial|spawns|xvfb)(;|$)")

# The Test build's AddressSanitizer defaults (cmake/asan_defaults.cpp), compiled once and
# linked into every program of that build.
if(CMAKE_BUILD_TYPE STREQUAL "Test")
  add_library(printer_asan_defaults OBJECT "${CMAKE_CURRENT_LIST_DIR}/asan_defaults.cpp")
endif()
function(_printer_sanitizer_defaults name)
  if(TARGET printer_asan_defaults)
    target_link_libraries(${name} PRIVATE printer_asan_defaults)
  endif()
endfunction()

# Adds the executable of a test or benchmark with the given labels. The board build runs
# none of its cases when a label is among those it leaves out, so it does not build it
# either (EXCLUDE_FROM_ALL: it still configures, and builds when named). Such targets,
# mostly end-to-end tests, were 138 of the board build's 1 632 units.
function(_printer_add_run_executable name labels)
  if(CMAKE_CROSSCOMPILING_EMULATOR AND "${labels}" MATCHES "${PRINTER_NOT_ON_QEMU}")
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  else()
    add_executable(${name} ${ARGN})
  endif()
  target_include_directories(${name} PRIVATE "${PRINTER_SOURCE_ROOT}")
  _printer_sanitizer_defaults(${name})
  # The line tables (-g1) of the Release and board tests and benchmarks were nine tenths
  # of each file (9 of the board tree's 12 GB); compressed they take a third of that, and
  # libdw, which reads them for a trace, takes zlib as well. The programs themselves keep
  # theirs as they are: libdw holds a compressed table unpacked in memory from the first
  # trace on, some 100 MB for the server.
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Test|Tsan)$")
    target_link_options(${name} PRIVATE "-Wl,--compress-debug-sections=zlib")
  endif()
endfunction()

# On the board, a test's own units at -Og: they were half of the board build's compile
# work, and what they test, the libraries, stays at the -O2 that the board runs. (Their
# precompiled header has the same level: GCC crashed on one made at another.)
function(_printer_board_test_flags target)
  if(CMAKE_CROSSCOMPILING)
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# printer_test(NAME <target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#              [TIMEOUT <seconds>] [COST <seconds>] [TSAN] [SERIAL] [SPAWNS]
#              [NO_QEMU <gtest patterns...>])
# A GoogleTest executable whose cases are registered with CTest one by one. TSAN marks a
# concurrency test: the test command also builds it in the Tsan build type (target
# `tsan_tests`) and runs it there (label "tsan"). SERIAL marks tests that measure real
# time against a live peer (label "serial"): the test command runs them a few at a time
# at normal priority, with everything else it runs beside them at the lowest. SPAWNS
# marks a test that starts other programs of ours (label "spawns").
# The board build's run under qemu-user leaves out the labels "serial", "spawns", "e2e"
# and "xvfb", and builds no target that has one; NO_QEMU names cases (GoogleTest filter
# patterns) that only qemu-user cannot run, which the board build does not register at
# all. See docs/decisions/board-build.md.
# COST gives a case that runs for minutes its rough length, so that a parallel run starts
# it first rather than ending on it (CTest learns lengths only from a run in the same
# build folder, and the test command starts from a fresh one).
function(printer_test)
  cmake_parse_arguments(ARG "TSAN;SERIAL;SPAWNS" "NAME;TIMEOUT;COST" "SOURCES;DEPS;LABELS;NO_QEMU" ${ARGN})
  if(ARG_SERIAL)
    list(APPEND ARG_LABELS serial)
    set_property(GLOBAL APPEND PROPERTY PRINTER_SERIAL_TESTS ${ARG_NAME})
  endif()
  if(ARG_SPAWNS)
    list(APPEND ARG_LABELS spawns)
  endif()
  if(ARG_TSAN)
    list(APPEND ARG_LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY PRINTER_TSAN_TESTS ${ARG_NAME})
  endif()
  _printer_add_run_executable(${ARG_NAME} "${ARG_LABELS}" ${ARG_SOURCES})
  _printer_use_pch(${ARG_NAME} test)
  _printer_board_test_flags(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  get_target_property(unrun ${ARG_NAME} EXCLUDE_FROM_ALL)
  if(unrun)
    return()
  endif()
  set(discovery_filter)
  if(ARG_NO_QEMU AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN ARG_NO_QEMU ":" patterns)
    set(discovery_filter TEST_FILTER "-${patterns}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(cost)
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_TIMEOUT 60
    ${discovery_filter}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${cost})
  # The labels are set on the discovered cases by a file of our own that
  # CTest reads after the discovered list: the discovery passes its properties on as one
  # flat list, so a second label became a property name and what followed it was lost.
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_properties.cmake")
  file(WRITE "${properties_file}"
    "foreach(t IN LISTS ${ARG_NAME}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# printer_benchmark(NAME <target> SOURCES <files...> [DEPS <targets...>] [SPAWNS])
# Google Benchmark executables. The Release build type registers each with CTest as one
# test (label "bench") that runs every benchmark once, for the shortest time, so that a
# benchmark that crashes or fails fails the test command; the figures come from running
# the executable by hand. That run has PRINTER_BENCH_SMOKE set, by which a benchmark of
# real motion takes fewer iterations (tests/e2e/support/bench_iterations.h). SPAWNS marks
# a benchmark that starts other programs of ours (label "spawns"; the board's run under
# qemu-user leaves it out, as it does such tests).
function(printer_benchmark)
  cmake_parse_arguments(ARG "SPAWNS" "NAME" "SOURCES;DEPS" ${ARGN})
  set(labels bench)
  if(ARG_SPAWNS)
    list(APPEND labels spawns)
  endif()
  _printer_add_run_executable(${ARG_NAME} "${labels}" ${ARG_SOURCES})
  _printer_use_pch(${ARG_NAME} product)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY PRINTER_BENCHMARKS ${ARG_NAME})
  get_target_property(unrun ${ARG_NAME} EXCLUDE_FROM_ALL)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT unrun)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --benchmark_min_time=0)
    # A benchmark that ends with an error (SkipWithError) still exits with 0: its
    # report's text is what fails the test.
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${labels}" TIMEOUT 600
      ENVIRONMENT PRINTER_BENCH_SMOKE=1 FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
  endif()
endfunction()

# printer_executable(NAME <target> SOURCES <files...> [DEPS <targets...>])
function(printer_executable)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE "${PRINTER_SOURCE_ROOT}")
  _printer_use_pch(${ARG_NAME} product)
  _printer_sanitizer_defaults(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()

# The release set: what the run command builds, the gallery and every benchmark (with
# the programs the spawning ones start, which they name as dependencies). The test command
# builds only this in the Release type: the unit tests run in the Test build, and
# compiling them once more with -O2 only to leave them unrun cost a third of a cold run.
function(printer_finish_release_set)
  get_property(benches GLOBAL PROPERTY PRINTER_BENCHMARKS)
  add_custom_target(release_set)
  add_dependencies(release_set zelto varnod varnod_backup_check sim_mcu gallery ${benches})
endfunction()

# A target that builds every test of the global list `property`, and only those.
function(_printer_target_of_tests target property)
  get_property(tests GLOBAL PROPERTY ${property})
  add_custom_target(${target})
  if(tests)
    add_dependencies(${target} ${tests})
  endif()
endfunction()

# Collects the tests marked TSAN into one target, so the Tsan build can build just those.
function(printer_finish_tsan_target)
  _printer_target_of_tests(tsan_tests PRINTER_TSAN_TESTS)
endfunction()

# The tests marked SERIAL as one target, so that a loop over the serial set
# (scripts/flaky-loop) builds just those and the programs they start.
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _printer_target_of_tests serial_tests PRINTER_SERIAL_TESTS)

# ---- Fuzz targets -------------------------------------------------------------------
#
# Build type Fuzz (scripts/fuzz, in build/fuzz): clang-16 with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer; every library is built with coverage instrumentation and
# only the fuzz targets are built (target `fuzz_targets`). The test command never needs
# clang: there the same targets are linked with our replay driver instead.
set(CMAKE_CXX_FLAGS_FUZZ "-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined")
set(CMAKE_C_FLAGS_FUZZ "${CMAKE_CXX_FLAGS_FUZZ}")
set(CMAKE_EXE_LINKER_FLAGS_FUZZ "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_FUZZ "-fsanitize=address,undefined")
if(CMAKE_BUILD_TYPE STREQUAL "Fuzz")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The Fuzz build type needs clang (scripts/fuzz configures clang-16)")
  endif()
  # clang 16 implements what libstdc++ 12's <expected> needs but does not yet announce
  # it through __cpp_concepts, so the header would hide std::expected.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined;-U__cpp_concepts;-D__cpp_concepts=202002L>")
endif()

# printer_fuzz_target(NAME <target> SOURCES <files...> [DEPS <targets...>]
#                     [CORPUS <dir>] [MAX_LEN <bytes>])
# One fuzz target: a <name>_fuzz.cpp beside the parser that defines
# LLVMFuzzerTestOneInput (and, when it needs set-up, LLVMFuzzerInitialize). CORPUS
# (default testdata/fuzz/<target> beside it) holds the seed inputs and the reproducer of
# every fixed finding. MAX_LEN (default 4096) is the longest input scripts/fuzz lets
# libFuzzer make; committed inputs may be longer.
# - Fuzz build type: linked with libFuzzer, listed for scripts/fuzz.
# - Every other build type: linked with the replay driver and registered with CTest
#   (label "fuzz"), which feeds every file of the corpus to the target once; an input
#   that crashes, trips a sanitizer or takes longer than 10 s fails the test.
function(printer_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${ARG_NAME}")
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT IS_DIRECTORY "${ARG_CORPUS}")
    message(FATAL_ERROR "fuzz target ${ARG_NAME}: no corpus at ${ARG_CORPUS}")
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE "${PRINTER_SOURCE_ROOT}")
  _printer_use_pch(${ARG_NAME} product)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  if(CMAKE_BUILD_TYPE STREQUAL "Fuzz")
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzz_targets)
      add_custom_target(fuzz_targets)
      cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _printer_write_fuzz_manifest)
    endif()
    add_dependencies(fuzz_targets ${ARG_NAME})
    set_property(GLOBAL APPEND PROPERTY PRINTER_FUZZ_MANIFEST
                 "${ARG_NAME}\t$<TARGET_FILE:${ARG_NAME}>\t${ARG_CORPUS}\t${ARG_MAX_LEN}")
  else()
    if(NOT TARGET printer_fuzz_replay)
      add_library(printer_fuzz_replay STATIC "${PRINTER_SOURCE_ROOT}/cmake/fuzz_replay.cpp")
    endif()
    target_link_libraries(${ARG_NAME} PRIVATE printer_fuzz_replay)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} -timeout=10 "${ARG_CORPUS}")
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# build/fuzz/fuzz_targets.txt: one line per target (name, binary, corpus, longest input),
# which scripts/fuzz reads.
function(_printer_write_fuzz_manifest)
  get_property(lines GLOBAL PROPERTY PRINTER_FUZZ_MANIFEST)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${content}\n")
endfunction()

# The targets of `dir` and of every folder below it.
function(_printer_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    _printer_targets_below("${child}" below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Tests are given paths of the build tree ($<TARGET_FILE:zelto>) and of the sources as
# definitions (ZELTO_PATH="..."). Written out, such a path makes the unit's compiler-cache
# key differ in every checkout, and a clone at another path compiled every such unit
# again. Called once every target exists, this gives each such definition of a test
# target relative to the build tree's root instead, as PRINTER_BUILD_PATH("..."), which
# the program resolves at its start (common/buildtree/build_path.h). The definition keeps
# its name and stays an expression of type const char*. Product targets keep theirs.
function(printer_relocate_build_paths)
  _printer_targets_below("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    if(NOT target MATCHES "(_test|_bench|_fuzz|_testing)$|^e2e_")
      continue()
    endif()
    foreach(property COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(definitions ${target} ${property})
      if(NOT definitions)
        continue()
      endif()
      set(relocated)
      set(changed FALSE)
      foreach(definition IN LISTS definitions)
        if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.+)\"$")
          set(name "${CMAKE_MATCH_1}")
          set(value "${CMAKE_MATCH_2}")
          string(FIND "${value}" "$<TARGET_FILE" at_target)
          string(FIND "${value}" "${CMAKE_SOURCE_DIR}/" at_source)
          string(FIND "${value}" "${CMAKE_BINARY_DIR}/" at_binary)
          if(at_target EQUAL 0 OR at_source EQUAL 0 OR at_binary EQUAL 0 OR value STREQUAL CMAKE_SOURCE_DIR)
            set(definition
                "${name}=PRINTER_BUILD_PATH(\"$<PATH:RELATIVE_PATH,${value},${CMAKE_BINARY_DIR}>\")")
            set(changed TRUE)
          endif()
        endif()
        list(APPEND relocated "${definition}")
      endforeach()
      if(changed)
        set_property(TARGET ${target} PROPERTY ${property} "${relocated}")
        if(property STREQUAL "COMPILE_DEFINITIONS")
          set(scope PRIVATE)
        else()
          set(scope INTERFACE)
        endif()
        target_compile_options(${target} ${scope} "SHELL:-include common/buildtree/build_path.h")
        target_link_libraries(${target} ${scope} common_build_path)
      endif()
    endforeach()
  endforeach()
endfunction()
