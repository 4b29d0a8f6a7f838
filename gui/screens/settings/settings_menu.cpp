/*
 * Builds the settings menu from one static table: each row record becomes a selector button that
 * asks the screen manager for its target, and the same table is handed out by reference to callers
 * who need the rows. Nothing changes per frame, so dimming is decided once in Create, from the
 * manager's maintenance flag at that moment.
 */
#include "gui/screens/settings/settings_menu.h"

#include "gui/glimra/text.h"
#include "gui/screens/common.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/separators/separators.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;

const std::vector<settingsMenuRow>& SettingsMenuRows() {
  static const std::vector<settingsMenuRow> rows = {
      {"О принтере", si::kAboutPrinter, false},
      {"Системы и режимы", si::kControlSystemsToggles, false},
      {"Журнал событий", si::kLogger, false},
      {"Сетевые настройки", si::kNetSettings, false},
      {"Диаметр сопел", si::kNozzleSelection, true},
      {"Резервная копия", si::kBackup, true},
      {"Сброс данных", si::kReset, true},
      {"Часовой пояс", si::kTimezoneRegions, false},
      {"Лог операций", si::kOperationsLogPrints, false},
  };
  return rows;
}

g::ElementPtr SettingsScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  auto list = NewList();
  g::ElementList rows;
  const auto& all = SettingsMenuRows();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& row = all[i];
    // The target is copied into the handler; the button then depends on this screen object but not
    // on the loop's row.
    auto b = widgets::buttons::CreateSelectorButton(row.label, {}, theme,
                                                    [this, target = row.target](g::Button&) {
                                                      SM.RequestScreen(target, {});
                                                    },
                                                    false);
    b->SetSize({100, 72});
    // Both conditions count: while maintenance is blocked, the nozzle, backup and reset rows are
    // tinted and the other six keep their colours.
    if (row.maintenance && SM.maintenanceDisabled) widgets::text::TintTexts(b, theme.Disabled);
    rows.push_back(b);
    // Spacers go between rows only, so nine buttons get eight.
    if (i + 1 < all.size()) rows.push_back(widgets::separators::CreateSpacer());
  }
  list->SetElements(std::move(rows));
  // The home decision asks the server (up to 2 s); it runs beside the render thread.
  auto home = HomeButton(theme, [sm = &SM] { widgets::tasks::Start("settings home", [sm] { sm->RequestHome(); }); });
  return widgets::windows::CreateBgGreyWithHeader1("Настройки", "", theme, {home}, {list});
}

}  // namespace varnod::gui::screens
