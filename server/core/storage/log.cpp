#include "server/core/storage/log.h"

#include <unistd.h>

#include <string>

namespace varnod::storage::detail {

void LogLine(std::string_view text, std::source_location where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line;
  line.reserve(file.size() + text.size() + 16);
  line.append(file).append(":").append(std::to_string(where.line())).append(": ").append(text).append("\n");
  // One write per line, so lines of different tasks never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace varnod::storage::detail
