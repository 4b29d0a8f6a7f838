#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"

#include <cmath>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::calibration {
namespace {

constexpr char kBed[] = "heater_bed";
constexpr char kChamber[] = "heater_generic chamber";
constexpr char kFan[] = "fan";
// The chamber's fans: a template print runs them (the intake fan at the print's share)
// and a print that fails leaves them as they were at its failure.
constexpr const char* kChamberFans[] = {"fan_generic intake", "fan_generic recirculation"};

// The speed in a fan's status; nothing when the motion host reports none.
std::optional<double> SpeedIn(const common::Json& status, const std::string& fan) {
  if (!status.contains(fan) || !status[fan].is_object()) return std::nullopt;
  const common::Json& object = status[fan];
  if (!object.contains("speed") || !object["speed"].is_number()) return std::nullopt;
  return object["speed"].get<double>();
}

int Rounded(double target) { return std::isfinite(target) ? static_cast<int>(std::lround(target)) : 0; }

}  // namespace

HeatRestore::HeatRestore(services_base::Library* lib, std::string who) : lib_(lib), who_(std::move(who)) {
  gcode_handling::ActionsLib* plain = lib_->Lib();
  // A part-cooling fan whose speed cannot be read counts as off, as a procedure finds it
  // outside a print. A chamber fan the motion host reports no speed for is one this
  // printer does not have, and is left alone.
  fans_[kFan] = 0;
  if (plain->HWInteractionAPI) {
    std::vector<std::string> names = {kFan};
    names.insert(names.end(), std::begin(kChamberFans), std::end(kChamberFans));
    if (const auto objects = plain->HWInteractionAPI->GetObjects(names)) {
      const auto status = objects->find("status");
      if (status != objects->end() && status->is_object()) {
        if (const auto speed = SpeedIn(*status, kFan)) fans_[kFan] = *speed;
        for (const char* fan : kChamberFans) {
          if (const auto speed = SpeedIn(*status, fan)) fans_[fan] = *speed;
        }
      }
    } else {
      SERVER_LOGF("%s cannot read the fans: %v", who_, objects.error());
    }
  }
  if (utils::IsRunningDuringPause()) return;

  std::optional<gcode_handling::services::HeatersData> state;
  if (plain->HWInteractionAPI) {
    if (auto read = plain->HWInteractionAPI->GetHeatersState()) {
      state = std::move(*read);
    } else {
      SERVER_LOGF("%s cannot read the heater targets: %v", who_, read.error());
    }
  }
  // A heater whose target cannot be read counts as off, as it is outside a print.
  auto target = [&](const std::string& section) {
    if (!state) return 0;
    const auto it = state->Heaters.find(section);
    return it == state->Heaters.end() ? 0 : Rounded(it->second.Target);
  };
  for (const auto& tool : plain->Printer.GetAllTools()) targets_[tool->GetSectionName()] = target(tool->GetSectionName());
  // The bed's target is the one the user asked the bed heat manager for: the heater
  // itself may stand at a stage of the manager's heating.
  int bed = target(kBed);
  if (plain->TableHeatManager) {
    if (const auto manager = plain->TableHeatManager->GetState()) bed = manager->UserRequestedTarget;
  }
  targets_[kBed] = bed;
  if (state && state->Heaters.contains(kChamber)) targets_[kChamber] = target(kChamber);
}

HeatRestore::~HeatRestore() {
  // Restore itself lets nothing out; what it could not do waits for the runner.
  (void)utils::RunCatching(who_ + " cannot restore the heaters and the fan", [this] { Restore(); });
}

void HeatRestore::Restore() {
  gcode_handling::ActionsLib* plain = lib_->Lib();
  // One end step each, so a refused line (raised by the services queue) or a returned
  // failure keeps none of the others from running; the run reports them.
  std::vector<std::function<void()>> steps;
  for (const auto& [section, target] : targets_) {
    steps.emplace_back([plain, section, target] {
      if (const common::Status st = plain->SetTemperature(section, target)(); !st) {
        common::Raise(common::Errorf(common::kGenericError, "restore the %s target %d: %w", section, target, st.error()));
      }
    });
  }
  for (const auto& [fan, speed] : fans_) {
    steps.emplace_back([plain, fan, speed] {
      if (plain->SetFan(fan, speed)) return;
      const std::string name = fan == kFan ? std::string("the part-cooling fan") : fan;
      common::Raise(common::Error("restore " + name + ": the fan line was refused"));
    });
  }
  const commands::EndSteps restore(who_, std::move(steps));
}

}  // namespace varnod::modules::services::calibration
