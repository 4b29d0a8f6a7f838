#include "server/core/fileutil/line_counter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "common/format.h"

namespace varnod::fileutil {

namespace {

constexpr std::size_t kDefaultBufferSize = 32768;

// Reads chunks through `read` (bytes read, 0 at the end, or an error) and counts
// separators, carrying the unmatched tail of each chunk into the next so that a
// separator split between two reads is found.
LineCount CountChunks(const LineCounter& c,
                      const std::function<common::Result<std::size_t>(char*, std::size_t)>& read) {
  const std::string sep = c.Separator.empty() ? "\n" : c.Separator;
  const std::size_t chunk = c.BufferSize == 0 ? kDefaultBufferSize : c.BufferSize;
  std::vector<char> buf(chunk);
  std::string window;
  LineCount result;
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      result.error = n.error();
      return result;
    }
    if (*n == 0) return result;
    window.append(buf.data(), *n);
    std::size_t pos = 0;
    std::size_t end_of_last = 0;
    while ((pos = window.find(sep, pos)) != std::string::npos) {
      ++result.count;
      pos += sep.size();
      end_of_last = pos;
    }
    // Keep only what could begin a separator completed by the next chunk.
    std::size_t keep = window.size() - end_of_last;
    if (keep > sep.size() - 1) keep = sep.size() - 1;
    window.erase(0, window.size() - keep);
  }
}

}  // namespace

LineCount LineCounter::Count(std::istream& in) const {
  return CountChunks(*this, [&in](char* buf, std::size_t size) -> common::Result<std::size_t> {
    in.read(buf, static_cast<std::streamsize>(size));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) {
      if (got > 0) return got;  // count what arrived; the error shows on the next read
      return common::Fail(common::kGenericError, "read error");
    }
    return got;
  });
}

LineCount LineCounter::Count(int fd) const {
  return CountChunks(*this, [fd](char* buf, std::size_t size) -> common::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return common::Fail(common::Errorf(common::kGenericError, "read: %s", std::strerror(errno)));
    }
  });
}

}  // namespace varnod::fileutil
