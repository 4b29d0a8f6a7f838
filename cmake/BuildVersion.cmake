# The software version of the motion host, fixed when it is built, so that a start
# (and every print-time calculator worker) spawns no process to find it.
#
# The version is the description of the source repository (describe --always --tags
# --long --dirty); without git or outside a repository it is the text of the ".version"
# file at the root of the source tree, and "?" when there is none either.
#
# Included from a CMakeLists.txt, it defines printer_build_version(); run as a script
# (cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildVersion.cmake) it writes the source file,
# and only when the version changed, so an unchanged tree rebuilds nothing.

if(CMAKE_SCRIPT_MODE_FILE)
  set(version "")
  find_program(PRINTER_GIT git)
  if(PRINTER_GIT)
    execute_process(
      COMMAND "${PRINTER_GIT}" -C "${SOURCE_DIR}" describe --always --tags --long --dirty
      RESULT_VARIABLE result
      OUTPUT_VARIABLE version
      ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0)
      set(version "")
    endif()
  endif()
  if(version STREQUAL "" AND EXISTS "${SOURCE_DIR}/.version")
    file(READ "${SOURCE_DIR}/.version" version)
    string(REGEX REPLACE "[ \t\r\n]+$" "" version "${version}")
  endif()
  if(version STREQUAL "")
    set(version "?")
  endif()
  string(REPLACE "\\" "\\\\" version "${version}")
  string(REPLACE "\"" "\\\"" version "${version}")
  string(REPLACE "\n" "\\n" version "${version}")
  set(text "// Written by the build (cmake/BuildVersion.cmake); not kept in the repository.\n")
  string(APPEND text "#include \"motionhost/internal/util/util.h\"\n\n")
  string(APPEND text "namespace zelto::util {\n\n")
  string(APPEND text "std::string_view BuildVersion() { return \"${version}\"; }\n\n")
  string(APPEND text "}  // namespace zelto::util\n")
  set(old "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
  endif()
  return()
endif()

set(PRINTER_BUILD_VERSION_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# printer_build_version(TARGET <library>)
# Adds to the library the source file that defines zelto::util::BuildVersion(),
# brought up to date on every build.
function(printer_build_version)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/build_version.cpp")
  add_custom_target(${ARG_TARGET}_version
    COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${out} -P "${PRINTER_BUILD_VERSION_SCRIPT}"
    BYPRODUCTS "${out}"
    COMMENT "Software version"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${out}")
  add_dependencies(${ARG_TARGET} ${ARG_TARGET}_version)
endfunction()
