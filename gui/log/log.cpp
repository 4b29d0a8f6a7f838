#include "gui/log/log.h"

#include <string>

#include "gui/glimra/renderer/log.h"

namespace varnod::gui::log {

std::string Prefix(std::source_location where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(where.line()) + ": ";
}

void Line(std::string_view text, std::source_location where) { glimra::GuiLog(Prefix(where) + std::string(text)); }

}  // namespace varnod::gui::log
