// Screen 13, "Настройки": the entry to every settings, network and system screen, nine
// rows each asking for one screen. The three maintenance rows are dimmed while a job is
// loaded; they stay tappable because the screen manager itself refuses those screens
// then, with its own notice.
#pragma once

#include <string>
#include <vector>

#include "gui/screens/screen.h"

namespace varnod::gui::screens {

struct settingsMenuRow {
  std::string label;
  ScreenIndex target;
  bool maintenance;  // dimmed while maintenance is blocked
};
const std::vector<settingsMenuRow>& SettingsMenuRows();

class SettingsScreen : public Screen {
 public:
  explicit SettingsScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double, Point2D, const glimra::ElementList&) override {}

 private:
  ScreenManager& SM;
};

}  // namespace varnod::gui::screens
