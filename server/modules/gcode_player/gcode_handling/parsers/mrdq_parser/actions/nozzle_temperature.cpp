// The temperatures a nozzle works at: the one rule for every temperature the server
// takes from a material profile to heat a nozzle and wait for it, in the procedures'
// heat-ups, before their template prints and in the playback's heat waits.
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

// kPrint leaves the switch, so the last line also answers for a value outside the enum. ValueOf
// falls back the same way, which keeps the wording and the number about the same temperature.
const char* Named(NozzleTemperature which) {
  switch (which) {
    case NozzleTemperature::kFirstLayer: return "температура первого слоя";
    case NozzleTemperature::kExtract: return "температура извлечения";
    case NozzleTemperature::kPrint: break;
  }
  return "температура печати";
}

int ValueOf(const MaterialProfile& profile, NozzleTemperature which) {
  switch (which) {
    case NozzleTemperature::kFirstLayer: return profile.FlExtruderTemp;
    case NozzleTemperature::kExtract: return profile.ExtractMaterialTemp;
    case NozzleTemperature::kPrint: break;
  }
  return profile.ExtruderTemp;
}

}  // namespace

std::string UnworkableNozzle::Subtitle() const {
  return temperature == 0 ? "Температура сопла не задана" : "Температура сопла недопустима";
}

std::string UnworkableNozzle::Why(const std::string& again) const {
  // Tools count from 0 here and from 1 for the user: tool 0 is shown as nozzle 1.
  const int shown = static_cast<int>(tool) + 1;
  if (temperature == 0) {
    return common::Sprintf("Сопло %d: в профиле «%s» %s 0 °C. Задайте её в профиле и запустите %s снова.", shown,
                           profile, Named(which), again);
  }
  // A max of 0 means the sensor range is unknown, so only the floor is named.
  const std::string range = max > 0 ? common::Sprintf("от %d до %d °C", kMinNozzleWorkTemperature, max)
                                    : common::Sprintf("от %d °C", kMinNozzleWorkTemperature);
  return common::Sprintf("Сопло %d: в профиле «%s» %s %d °C, а сопло работает %s. Исправьте её в профиле и "
                         "запустите %s снова.",
                         shown, profile, Named(which), temperature, range, again);
}

std::optional<std::map<std::string, hwdata::HeaterType>> MrdqActionsLib::NozzleSensorTypes() const {
  // Without a watchdog the answer is none with no log line; the caller then checks against the
  // floor only.
  if (!ActionsLib->HeaterSensorWD) return std::nullopt;
  auto read = ActionsLib->HeaterSensorWD->GetHeatersState();
  if (!read) {
    SERVER_LOGF("cannot read the nozzles' sensor types: %v", read.error());
    return std::nullopt;
  }
  return std::move(*read);
}

std::optional<UnworkableNozzle> MrdqActionsLib::UnworkableTemperature(
    int tool, const MaterialProfile& profile, std::initializer_list<NozzleTemperature> which,
    const std::optional<std::map<std::string, hwdata::HeaterType>>& types) const {
  // A tool the printer does not have gives no finding, so none here does not prove that the tool
  // exists.
  if (!ValidTool(tool)) return std::nullopt;
  const auto read = types ? types : NozzleSensorTypes();
  int max = 0;
  if (read) {
    // A tool missing from the answer keeps max at 0, the same as an unreadable range.
    if (const auto it = read->find(ToolSection(tool)); it != read->end()) max = it->second.ToUserSpaceLimits()[1];
  }
  for (const NozzleTemperature w : which) {
    const int temperature = ValueOf(profile, w);
    // Both ends are allowed: with a max of 300, 60 and 300 pass while 59 and 301 are refused. With
    // max 0, 301 passes too.
    if (temperature >= kMinNozzleWorkTemperature && (max == 0 || temperature <= max)) continue;
    // The first bad temperature in the order of `which` is the one reported.
    return UnworkableNozzle{static_cast<std::uint32_t>(tool), profile.Name, w, temperature, max};
  }
  return std::nullopt;
}

}  // namespace varnod::modules::gcode_handling::mrdq
