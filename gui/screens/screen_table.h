// The screen table: one screen object per slot, made when the table is built (at the
// start of the screen manager and at every theme change) and kept until the next build.
#pragma once

#include "gui/screens/screen.h"

namespace varnod::gui::screens {

ScreenTable CreateScreenTable(ScreenManager& sm);

}  // namespace varnod::gui::screens
