/*
 * Splits a version text at its dots and keeps the leading digits of the first three parts as
 * strings.
 */
#include "server/core/printguard/build_version.h"

#include <vector>

namespace varnod::build_version {

std::pair<std::string, bool> versionPartDigits(std::string_view part) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!part.empty() && blank(part.front())) part.remove_prefix(1);
  while (!part.empty() && blank(part.back())) part.remove_suffix(1);
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  if (n == 0) return {"", false};
  return {std::string(part.substr(0, n)), true};
}

Version ParseVersion(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    // After a trailing dot start equals the size, which substr still accepts, so "1.2." gets an
    // empty third part and fails on its missing digits.
    start = dot + 1;
  }
  if (parts.size() < 3) return {};
  Version v;
  std::string* out[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto [digits, ok] = versionPartDigits(parts[static_cast<std::size_t>(i)]);
    // A fresh Version is returned so that parts already filled do not leak out: "1..3" gives no
    // major.
    if (!ok) return {};
    *out[i] = std::move(digits);
  }
  v.ok = true;
  return v;
}

}  // namespace varnod::build_version
