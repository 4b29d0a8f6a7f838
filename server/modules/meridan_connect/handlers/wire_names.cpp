#include "server/modules/meridan_connect/handlers/wire_names.h"

namespace varnod::modules::meridan_connect {

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

common::Result<std::string> CheckWireName(std::string_view name) {
  const std::string_view trimmed = TrimBlanks(name);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") {
    return common::Fail(kBadName, "empty or relative filename");
  }
  for (char c : trimmed) {
    if (c == '/' || c == '\\') return common::Fail(kBadName, "filename must not contain a path");
  }
  for (char c : trimmed) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return common::Fail(kBadName, "filename must not contain control characters");
  }
  return std::string(trimmed);
}

common::Result<std::string> PathInFolder(const std::string& dir, std::string_view name) {
  std::string checked = TRY(CheckWireName(name));
  if (dir.empty() || dir.back() == '/') return dir + checked;
  return dir + "/" + checked;
}

}  // namespace varnod::modules::meridan_connect
