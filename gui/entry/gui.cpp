#include "gui/entry/gui.h"

namespace varnod::gui {

common::Status Run(const std::vector<std::string>&) {
  return common::Fail(common::kGenericError, "the touchscreen interface is not part of this build yet");
}

}  // namespace varnod::gui
