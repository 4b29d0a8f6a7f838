# Every library comes from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
# Time zones from the system's zone database (libhowardhinnant-date-dev, built against
# /usr/share/zoneinfo): GCC 12 has no std::chrono::tzdb.
find_package(date REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS context)
# Boost.Asio keeps each thread's place in its call stack in a `__thread` variable on x86
# only; elsewhere (the board's ARM) in a POSIX thread key, a static that is deleted at
# exit while the process-long I/O threads still run, and the next one to finish an
# operation crashed on a null thread entry. The board's compiler and C library have the
# keyword too, so every target takes it.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  add_compile_definitions(BOOST_ASIO_HAS_THREAD_KEYWORD_EXTENSION=1)
endif()
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(OpenSSL REQUIRED)

# Debian's cpp-httplib is a compiled library; its headers must see the feature switches
# it was built with (TLS, zlib, brotli), which pkg-config carries with the library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(dep_httplib INTERFACE)
target_link_libraries(dep_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# Stack traces' function names, files and lines (common/stacktrace.cpp): elfutils'
# libdw and libdwfl, which read a program's symbol table and the compilation units of
# given addresses only, and free everything when a session ends.
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)

# Unicode character properties (letters, digits, white space, case) for the template
# language of the motion host.
find_package(ICU 72 REQUIRED COMPONENTS uc)
# The touchscreen toolkit: SDL2 windows with an OpenGL ES 2 context through EGL, FreeType
# text, WebP and (header-only stb) PNG/JPEG/GIF images.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
# SDL's flags carry -D_REENTRANT, a switch of C libraries from before threads were part
# of them, which changes nothing where g++ defines _GNU_SOURCE; without it the
# touchscreen's units take the precompiled header as every other unit does.
get_target_property(_printer_sdl2_options PkgConfig::SDL2 INTERFACE_COMPILE_OPTIONS)
if(_printer_sdl2_options)
  list(REMOVE_ITEM _printer_sdl2_options -D_REENTRANT)
  set_target_properties(PkgConfig::SDL2 PROPERTIES INTERFACE_COMPILE_OPTIONS "${_printer_sdl2_options}")
endif()
pkg_check_modules(GLESV2 REQUIRED IMPORTED_TARGET glesv2)
pkg_check_modules(FREETYPE2 REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# valijson (JSON Schema validation) is header-only; it validates nlohmann-json values.
find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)
add_library(dep_valijson INTERFACE)
target_include_directories(dep_valijson SYSTEM INTERFACE "${VALIJSON_INCLUDE_DIR}")
# A schema that does not compile is reported as an error, not by ending the process.
target_compile_definitions(dep_valijson INTERFACE VALIJSON_USE_EXCEPTIONS=1)
target_link_libraries(dep_valijson INTERFACE nlohmann_json::nlohmann_json)
