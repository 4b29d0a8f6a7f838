// Screen 0, the first screen of every screen manager: it waits until the printer server
// answers and its power-loss data is ready (or a print is already on), loads the user's
// theme hue and the snow setting, decides the home screen and asks for the theme rebuild
// that shows it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/sync.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen.h"

namespace varnod::gui::screens {

// The hue shift of the "gui_theme_hue_shift" setting's value: a number in [0, 360), else 0.
double HueShiftFromSetting(const common::Json* value);

class StartupScreen : public Screen {
 public:
  explicit StartupScreen(ScreenManager& sm) : SM(sm) {}
  ~StartupScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  const std::shared_ptr<glimra::Text>& StatusText() const { return currentStateText_; }

 private:
  ScreenManager& SM;
  std::shared_ptr<common::Channel<std::string>> textUpdate_;
  std::shared_ptr<glimra::Text> currentStateText_;
  Theme theme_;
  // Cleared when the screen object goes (a theme rebuild or the manager's end), so that
  // a start-up task still waiting for the server ends.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace varnod::gui::screens
