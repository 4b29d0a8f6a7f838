/*
 * Lays out the swatches and carries a tap through a background task, which stores the angle
 * through the settings client and asks the screen manager for the theme change once that store
 * succeeds. Each Create starts a visit with its own stop and busy flag, shared with the tap
 * handlers by pointer. A task that outlives its visit sees the fired stop and picks its ending by
 * it.
 */
#include "gui/screens/settings/theme_selector.h"

#include <atomic>

#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/windows/windows.h"
#include "server/modules/settings/api_client/settings_api_client.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;

// Multiplying first keeps the angles whole: swatch 7 gives 2520 / 30 = 84 exactly, so Create can
// compare with ==.
double swatchAngle(int i) { return i * 360.0 / kThemeSwatches; }

ThemeSelectorScreen::~ThemeSelectorScreen() {
  if (visit_) visit_->Fire();
}

void ThemeSelectorScreen::OnScreenExit() {
  if (visit_) visit_->Fire();
}

g::ElementPtr ThemeSelectorScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  swatches_.clear();
  if (visit_) visit_->Fire();
  visit_ = widgets::tasks::NewStop();
  // One store at a time: taps while one is on its way are ignored.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  g::ElementList cells;
  for (int i = 0; i < kThemeSwatches; ++i) {
    const double angle = swatchAngle(i);
    const Theme swatch_theme = theme::gThemeStockWithHueShift(angle);
    auto b = std::make_shared<g::Button>();
    b->CornerRadius = 8;
    b->Color_ = swatch_theme.Accent;
    if (angle == theme::HueShift()) b->SetBorder(g::ButtonBorder{4, theme.White});
    b->OnClickEvent = [this, angle, swatch_theme, busy](g::Button&) {
      // The exchange returns the old value, so of two quick taps only the first sees false and
      // goes on.
      if (busy->exchange(true)) return;
      // `this` is not captured: the task may outlive the screen, though the screen manager must
      // outlive the task.
      widgets::tasks::Start("theme save", [sm = &SM, settings = settings_, visit = visit_, angle, swatch_theme, busy] {
        // The store is not abandoned when the user leaves: once the module has the angle,
        // the interface must show it too.
        const int port = settings->Get();
        auto st = CallWithin(SaveDeadline(), nullptr, "save theme", std::function<common::Status()>([port, angle] {
                               return modules::settings::SettingsApiClient{port}.ApplySetting("gui_theme_hue_shift",
                                                                                               angle);
                             }));
        // Cleared before the result is looked at, so a failed store lets the next tap through too.
        busy->store(false);
        if (!st) {
          GUI_LOGF("unable to save GUI theme: %v", st.error());
          if (!visit->Fired()) {
            sm->QueueNotify({"Ошибка", "Не удалось сохранить тему",
                             errorNoticeText(st.error(), notifications::kTryAgainText), {"Ок"}, nullptr});
          }
          return;
        }
        // The hue is read while drawing, so the manager sets it on the render thread.
        if (visit->Fired()) {
          sm->RequestThemeChangeInPlace(swatch_theme, angle);
        } else {
          sm->RequestThemeChange(swatch_theme, std::nullopt, angle);
        }
      });
    };
    swatches_.push_back(b);
    cells.push_back(g::NewMarginLayout({b}, {6}));
  }
  // The 10 by 3 tracks hold exactly kThemeSwatches cells; change them together.
  auto grid = g::NewGridLayout(std::move(cells), std::vector<double>(10, -1), {-1, -1, -1});
  auto body = g::NewMarginLayout({grid}, {12, 18});
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kControlSystemsToggles, {}); });
  return widgets::windows::CreateWhiteWithAntiscroll("Тема интерфейса", "Выберите цвет темы", theme, {back}, {body});
}

}  // namespace varnod::gui::screens
