/*
 * Pure string scans that turn a slash-separated path into another path or a part of one. Clean
 * does the normalising, and Join and Dir pass their result through it. Base and Ext cut the text
 * as it stands, so Base of "a/.." is "..".
 */
#include "gui/paths/paths.h"

#include <vector>

namespace varnod::gui::paths {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(i, next - i);
    // Steps over the slash; after the last element i is one past the size, which ends the loop.
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels a real name only: in "../../a" the second one finds another ".." before it
      // and is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const auto slash = path.rfind('/');
  // The slash is kept in the cut, so the parent of "/x" is "/" and not ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace varnod::gui::paths
