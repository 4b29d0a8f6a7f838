// Counts separators (lines) in a stream, chunk by chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "common/error.h"

namespace varnod::fileutil {

struct LineCount {
  std::int64_t count = 0;
  // Set when reading failed; `count` then holds what was counted before.
  std::optional<common::Error> error;
};

struct LineCounter {
  std::size_t BufferSize = 0;  // read chunk in bytes; 0 means 32768
  std::string Separator;       // empty means "\n"

  // The number of non-overlapping separators in the stream. A last line without a
  // separator is not counted. A separator split between two chunks still counts.
  LineCount Count(std::istream& in) const;
  // The same over a file descriptor, read until its end.
  LineCount Count(int fd) const;
};

}  // namespace varnod::fileutil
