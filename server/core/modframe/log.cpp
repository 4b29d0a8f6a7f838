#include "server/core/modframe/log.h"

#include <unistd.h>

#include <cstdlib>

namespace varnod::modframe {

void LogLine(std::string_view text, std::source_location where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line;
  line.reserve(file.size() + text.size() + 16);
  line.append(file).append(":").append(std::to_string(where.line())).append(": ").append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void FatalLine(std::string_view text, std::source_location where) {
  LogLine(text, where);
  std::exit(1);
}

void SetLogFd(int fd) {
  if (fd != STDERR_FILENO) ::dup2(fd, STDERR_FILENO);
}

}  // namespace varnod::modframe
