// Slash-separated paths as the screens show and compare them (the paths the modules hand
// out): lexical cleaning, joining, the last element, the parent and the extension. No
// file system is touched.
#pragma once

#include <string>
#include <string_view>

namespace varnod::gui::paths {

// The shortest equivalent path: repeated slashes, "." elements and "x/.." pairs go, a
// rooted path drops ".." at its root, and the empty result is ".".
std::string Clean(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string Join(std::string_view a, std::string_view b);
// The last element after trailing slashes are removed: "." for "", "/" for slashes only.
std::string Base(std::string_view path);
// Everything but the last element, cleaned.
std::string Dir(std::string_view path);
// From the last "." of the last element on; "" when the last element has none.
std::string Ext(std::string_view path);

}  // namespace varnod::gui::paths
