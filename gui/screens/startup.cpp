#include "gui/screens/startup.h"

#include <cmath>
#include <thread>

#include "gui/bootstrap/screen.h"
#include "gui/glimra/separator.h"
#include "gui/screens/common.h"
#include "gui/screens/screen_manager.h"
#include "gui/theme/theme.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "server/core/modframe/module.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/power_restore/api_client/power_restore_client.h"
#include "server/modules/settings/api_client/settings_api_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
using namespace std::chrono_literals;

constexpr auto kRetry = 100ms;

// Whether the print module has a job loaded; no when it cannot say within a second.
bool PrintLoaded(widgets::tasks::KeptPort& player) {
  const requests::CallDeadline deadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  const auto status =
      player.ReadState([](int port) { return modules::gcode_player::GCodePlayerApiClient{port}.GetStatus(); });
  return status && !status->reading_id.empty();
}

// Waits while the previous text is untaken, but never past the screen's end.
void SendText(common::Channel<std::string>& ch, const std::string& text, const std::atomic<bool>& alive) {
  while (alive.load() && !ch.SendFor(text, kRetry)) {
  }
}

}  // namespace

double HueShiftFromSetting(const common::Json* value) {
  if (value == nullptr || !value->is_number()) return 0;
  const double h = value->get<double>();
  return std::isnan(h) || h < 0 || h >= 360 ? 0 : h;
}

StartupScreen::~StartupScreen() { alive_->store(false); }

g::ElementPtr StartupScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  theme_ = theme;
  SM.SetDashboardActive(false);
  textUpdate_ = std::make_shared<common::Channel<std::string>>(1);
  auto bar = g::NewGridLayout({g::NewSimpleRect({}, {}, theme.Accent), g::NewSimpleRect({}, {}, theme.Disabled)},
                              {-90, -10}, {-1});
  currentStateText_ = widgets::text::NewText("", widgets::text::Header3(), theme.Darkness, g::AlignCenter,
                                             g::AlignMiddle, g::TextFitEllipsis);
  auto page = bootstrap::StartupPage(theme, bar, currentStateText_);

  widgets::tasks::Start("wait for ready", [sm = &SM, text = textUpdate_, alive = alive_] {
    SendText(*text, "Подключение GUI к серверу печати", *alive);
    while (alive->load() && modframe::ResolveModule(modframe::kResolverName) == 0) std::this_thread::sleep_for(kRetry);
    SendText(*text, "Подготовка данных восстановления печати", *alive);
    // A print that is already on (a restored one, after a restart of the touchscreen)
    // needs its screen, where it is paused or cancelled, whatever the restore data says.
    widgets::tasks::KeptPort player{modules::gcode_player::kModuleName};
    while (alive->load()) {
      const modules::power_restore::PowerRestoreApiClient restore{
          modframe::ResolveModule(modules::power_restore::kModuleName)};
      auto status = restore.GetStatus();
      if (status && status->is_ready) break;
      if (PrintLoaded(player)) break;
      std::this_thread::sleep_for(kRetry);
    }
    if (!alive->load()) return;
    double hue = 0;
    if (auto list = modules::settings::CreateSettingsApiClient().GetAllSettings()) {
      const auto* entry = FindSetting(*list, "gui_theme_hue_shift");
      hue = HueShiftFromSetting(entry ? &entry->Value : nullptr);
    }
    theme::SetHueShift(hue);
    const Theme loaded = theme::CreateGTheme();
    // The screen manager outlives its screens' tasks only while it runs: a manager that
    // stops first has cleared `alive` through the table's end.
    if (!alive->load()) return;
    sm->ReloadSnowSetting();
    const ScreenIndex home = sm->GetHomeScreen();
    if (!alive->load()) return;
    sm->RequestThemeChange(loaded, ScreenChangeRequest{0, home, {}});
  });
  return page;
}

void StartupScreen::Update(double, Point2D, const g::ElementList&) {
  if (!textUpdate_) return;
  if (auto text = textUpdate_->TryRecv()) currentStateText_->SetText(*text);
}

}  // namespace varnod::gui::screens
