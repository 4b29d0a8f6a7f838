// Paths of the build tree and the sources that the build gives a test program.
//
// The build names each such path relative to the root of its build tree (the folder of
// CMakeCache.txt), and the program finds that root by walking up from its own file. A
// unit that names such a path then compiles to the same bytes in every checkout,
// whatever folder it is in, so that a clone at another path takes it from the compiler
// cache instead of compiling it again. The build passes this header with `-include` to
// every target that it gives such a path (cmake/Project.cmake:
// printer_relocate_build_paths); such a definition reads PRINTER_BUILD_PATH("...").
#pragma once

#include <string>

namespace common::buildtree {

// `relative` (a path below or beside the build tree's root) joined to that root; an
// absolute or empty path comes back as it is. The root is found before main, while the
// program still sees the folders it was started among (an end-to-end test moves into a
// private root of its own later on); a program with no build tree above it ends with a
// message on its first such path.
std::string Join(const char* relative);

}  // namespace common::buildtree

// A const char* that lives as long as the program. Each use keeps its own copy: once
// made, reading it takes no lock, so a child between fork and exec may use it as well.
#define PRINTER_BUILD_PATH(relative)                                                      \
  ([]() -> const char* {                                                                  \
    static const std::string* const path = new std::string(::common::buildtree::Join(relative)); \
    return path->c_str();                                                                 \
  }())
