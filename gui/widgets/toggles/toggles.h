// The big two-state switch of the settings screens: "ВЫКЛ" on the left, "ВКЛ" on the
// right; a tap anywhere toggles it. The chosen side is filled: "ВКЛ" in `Accent`,
// "ВЫКЛ" in `Basic`.
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "gui/glimra/button.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::toggles {

// Called with the new state; an error keeps the switch as it was.
using ChangeHandler = std::function<common::Status(bool state)>;

std::shared_ptr<glimra::Button> CreateBigSwitch(bool initial, theme::Theme theme, ChangeHandler on_change);

}  // namespace varnod::gui::widgets::toggles
