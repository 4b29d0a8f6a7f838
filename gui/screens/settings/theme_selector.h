// Screen 30, "Тема интерфейса": thirty swatches of the stock theme turned by 0, 12, ...
// 348 degrees. A tap stores the angle in the settings module and, once stored, rebuilds
// the interface in the new theme; the store runs on a task, so a settings module that
// does not answer leaves the screen responsive, and a failure is shown. A store confirmed
// after the user left is still applied, by the screen manager, where the user is then.
#pragma once

#include <vector>

#include "gui/screens/common.h"
#include "gui/screens/screen.h"
#include "gui/screens/settings/request_deadline.h"

namespace varnod::gui::screens {

inline constexpr int kThemeSwatches = 30;
// The angle of swatch i.
double swatchAngle(int i);

class ThemeSelectorScreen : public Screen, public ScreenWithExit {
 public:
  explicit ThemeSelectorScreen(ScreenManager& sm) : SM(sm) {}
  ~ThemeSelectorScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double, Point2D, const glimra::ElementList&) override {}
  void OnScreenExit() override;

  const std::vector<std::shared_ptr<glimra::Button>>& Swatches() const { return swatches_; }

 private:
  ScreenManager& SM;
  std::vector<std::shared_ptr<glimra::Button>> swatches_;
  std::shared_ptr<CachedPort> settings_ = std::make_shared<CachedPort>("settings");
  widgets::tasks::Stop visit_;
};

}  // namespace varnod::gui::screens
