#include "server/modules/services/module/procedures/fan_tester/fan_tester.h"

#include <algorithm>
#include <array>
#include <vector>

#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/notification_manager/api_client/notification_manager_api_client.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::fan_tester {
namespace {

constexpr char kCancel[] = "cancel";
constexpr char kTitle[] = "Проверка вентиляторов";
constexpr char kRadiator[] = "heater_fan extruder_fan";
constexpr char kRecirculation[] = "fan_generic recirculation";
constexpr char kChamberHeater[] = "heater_generic chamber";

struct Fan {
  const char* label;
  const char* id;  // the motion host's object name, which the fan action takes
};
constexpr std::array<Fan, 4> kFans = {{{"Радиатор", kRadiator},
                                       {"Циркуляции камеры", kRecirculation},
                                       {"Охлаждение камеры", "fan_generic intake"},
                                       {"Охлаждение модели", "fan"}}};

led_manager::SetEffectRequest White() {
  led_manager::SetEffectRequest fx;
  fx.FX = led_manager::kEffectSolid;
  fx.FXData.SolidColor = led_manager::Color{1, 1, 1};
  fx.FXTransitionDuration = 100;
  return fx;
}

bool ChamberHasTarget(gcode_handling::ActionsLib* plain) {
  if (!plain->HWInteractionAPI) return false;
  const auto heaters = plain->HWInteractionAPI->GetHeatersState();
  if (!heaters) return false;
  const auto it = heaters->Heaters.find(kChamberHeater);
  return it != heaters->Heaters.end() && it->second.Target > 0;
}

// What the run changed, and how to put it back.
struct Restore {
  gcode_handling::ActionsLib* plain;
  std::array<double, kFans.size()> start{};
  bool recirculation_stays_off = false;

  void operator()() const {
    for (std::size_t i = 0; i < kFans.size(); ++i) {
      // A failing fan must not keep the next one from being put back.
      try {
        if (kFans[i].id == std::string_view(kRadiator)) {
          if (!plain->RestoreRadiatorFan()) SERVER_LOGF("cannot restore radiator fan speed");
        } else {
          const bool off = recirculation_stays_off && kFans[i].id == std::string_view(kRecirculation);
          (void)plain->SetFan(kFans[i].id, off ? 0 : start[i]);
        }
      } catch (const std::exception& e) {
        SERVER_LOGF("cannot restore fan %s: %s", kFans[i].id, e.what());
      }
    }
  }
};

}  // namespace

void FanTester::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  led_manager::LedManagerApiClient leds{modframe::ResolveModule(led_manager::kLedManagerModuleName)};
  (void)leds.SetEffect(White());
  Perform(lib, *tracker, *run_.Locale());
}

double FanTester::getFanSpeed(Library* lib, const std::string& name) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  if (!plain->HWInteractionAPI) return 0;
  const auto reply = plain->HWInteractionAPI->GetObjects({name});
  if (!reply) return 0;
  const auto status = reply->is_object() ? reply->find("status") : reply->end();
  if (!reply->is_object() || status == reply->end() || !status->is_object()) {
    SERVER_LOGF("unable to fetch fanstate %s", name);
    return 0;
  }
  const auto fan = status->find(name);
  if (fan == status->end() || !fan->is_object()) return 0;
  const auto speed = fan->find("speed");
  if (speed == fan->end() || !speed->is_number()) return 0;
  return speed->get<double>();
}

void FanTester::Perform(Library* lib, ServiceUiTracker& tracker, const localization::Localization& loc) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  tracker.SetStagesAmount(1);
  tracker.SetStage(0);
  Restore restore{plain};
  for (std::size_t i = 0; i < kFans.size(); ++i) restore.start[i] = getFanSpeed(lib, kFans[i].id);
  std::vector<std::string> selected;
  for (std::size_t i = 0; i < kFans.size(); ++i) {
    if (restore.start[i] > 0) selected.emplace_back(kFans[i].id);
  }

  std::vector<Button> buttons = {{loc.Services.Common.CancelButtonLabel, false, kCancel}};
  for (const Fan& f : kFans) buttons.push_back({f.label, false, f.id});

  // The radiator fan cools the cold zone of a nozzle that may still be hot: it goes
  // back to the motion host's control on every way out, a failure included.
  try {
    for (;;) {
      Layout layout = fixed_layouts::Make(LayoutList, kTitle, "-", "-");
      layout.widget_data = common::Json{{"selected", selected}};
      tracker.SetFullForm(std::move(layout), buttons);
      const Button pressed = tracker.WaitUserPressButton();
      if (pressed.id == kCancel) break;
      const auto on = std::find(selected.begin(), selected.end(), pressed.id);
      if (on == selected.end()) {
        if (plain->SetFan(pressed.id, 1)) selected.push_back(pressed.id);
        continue;
      }
      const bool chamber_heating = pressed.id == kRecirculation && ChamberHasTarget(plain);
      if (!plain->SetFan(pressed.id, 0)) continue;
      selected.erase(on);
      if (chamber_heating) {
        // The fan action switched the heaters off; the preheat goes with them, as the
        // notice says. Kept, the restore after the run would heat the bed and the
        // chamber again and start the recirculation fan the user just stopped.
        plain->Storage->DisablePreheat();
        sendTurnOffHeatersNotify();
        restore.recirculation_stays_off = true;
      }
    }
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

void FanTester::sendTurnOffHeatersNotify() {
  notification_manager::Notify n;
  n.Id = led_manager::NewUuid();
  n.Title = "Преднагрев будет отключен";
  n.SubTitle = kTitle;
  n.Description =
      "Преднагрев будет отключен из-за выключения вентилятора циркуляции камеры. Нагреватели камеры не должны "
      "работать без обдува.";
  n.LedFX = White();
  n.ResolveOptions = std::vector<notification_manager::ResolveOption>{{"Закрыть", "dismiss"}};
  const notification_manager::NotificationManagerApiClient client{modframe::ResolveModule("notification-manager")};
  if (auto sent = client.QueueNotify(n); !sent) {
    SERVER_LOGF("cannot queue preheat shutdown notification: %v", sent.error());
  }
}

}  // namespace varnod::modules::services::fan_tester
