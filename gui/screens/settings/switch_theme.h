// The theme the settings and network screens hand the big on/off switch: its chosen
// "ВЫКЛ" is filled in `Basic`, since the widget's own fill for it, `Disabled`, reads as a
// switch that cannot be used.
#pragma once

#include "gui/theme/theme.h"

namespace varnod::gui::screens {

inline theme::Theme SwitchTheme(theme::Theme t) {
  t.Disabled = t.Basic;
  return t;
}

}  // namespace varnod::gui::screens
