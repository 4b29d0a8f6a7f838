#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"
#include "server/modules/settings/module/settings_module.h"
#include "server/modules/speed_profiles/api_client/api_client.h"

namespace varnod::modules::settings {

namespace {

inline constexpr common::ErrorKind kNightModeError{"night_mode"};

void Collect(std::vector<common::Error>& errors, const common::Status& st) {
  if (!st) errors.push_back(st.error());
}

}  // namespace

std::optional<common::Error> JoinErrors(const std::vector<common::Error>& errors) {
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const common::Error& e : errors) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  return common::Error::Make(kNightModeError, text, errors.front(), nullptr, "", {});
}

common::Result<bool> syncNightModeSpeed(storage::Storage& store) {
  const auto night = store.GetNightModeState();
  const auto silent = store.GetNightModeSilentState();
  const auto mode = store.GetSpeedModeState();
  const storage::SpeedMode current = mode ? *mode : storage::SpeedMode{1};
  std::vector<common::Error> errors;
  if (night.value_or(false) && silent.value_or(false)) {
    if (current.value == 0) return false;
    Collect(errors, store.SetNightModePrevSpeedMode(current));
    Collect(errors, store.SetSpeedModeState({0}));
  } else {
    const auto saved = store.GetNightModePrevSpeedMode();
    if (!saved || saved->value == 0 || current.value != 0) return false;
    Collect(errors, store.SetSpeedModeState(*saved));
    Collect(errors, store.SetNightModePrevSpeedMode({0}));
  }
  if (auto joined = JoinErrors(errors)) return common::Fail(*joined);
  return true;
}

common::Status applyNightMode() {
  const bool changed = TRY(syncNightModeSpeed(storage::SharedStorage()));
  std::vector<common::Error> errors;
  if (changed) {
    if (const int port = modframe::ResolveModule(speed_profiles::kName); port != 0) {
      Collect(errors, speed_profiles::SpeedProfilesApiClient{port}.ApplySpeedMode());
    }
    Collect(errors, requests::GenericRequest(modframe::ResolveModule("gcode-player"), "/speed_mode", "PUT"));
  }
  Collect(errors, led_manager::CreateLedManagerApiClient().RefreshEffect());
  if (auto joined = JoinErrors(errors)) return common::Fail(*joined);
  return common::Ok();
}

}  // namespace varnod::modules::settings
