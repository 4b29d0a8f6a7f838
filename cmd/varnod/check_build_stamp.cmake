# Checks the build time in the printer program file: cmake -DPROGRAM=<varnod>
# -DCONFIGURED_AT=<time> -P check_build_stamp.cmake. The program holds exactly one
# stamp, a well-formed UTC time, later than the configuration of its tree: a time fixed
# at configuration would stay the same over every rebuild. A build with full debug
# information keeps the stamp's text a second time there, as the constant's value; two
# different stamps are what would be wrong.
file(STRINGS "${PROGRAM}" texts REGEX "varnod-build-time=[0-9T:Z-]+")
set(stamps)
foreach(text IN LISTS texts)
  string(REGEX MATCHALL "varnod-build-time=[0-9T:Z-]+" found "${text}")
  list(APPEND stamps ${found})
endforeach()
list(REMOVE_DUPLICATES stamps)
list(LENGTH stamps count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${PROGRAM}: ${count} build time stamps, want 1: ${stamps}")
endif()
string(REGEX MATCH "varnod-build-time=([0-9T:Z-]+)" _ "${stamps}")
set(stamp "${CMAKE_MATCH_1}")
if(NOT stamp MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z$")
  message(FATAL_ERROR "build time ${stamp}: not a UTC time")
endif()
if(NOT stamp STRGREATER "${CONFIGURED_AT}")
  message(FATAL_ERROR "build time ${stamp}: not after the configuration at ${CONFIGURED_AT}")
endif()
message(STATUS "build time ${stamp}, configured at ${CONFIGURED_AT}")
