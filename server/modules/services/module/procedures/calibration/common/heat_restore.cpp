#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"

#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::calibration {
namespace {

constexpr char kBed[] = "heater_bed";
constexpr char kChamber[] = "heater_generic chamber";
constexpr char kFan[] = "fan";

// The restore runs while a failure unwinds the procedure: nothing of it may throw, not
// even its log line.
void Log(const std::string& text) noexcept {
  try {
    modframe::LogLine(text);
  } catch (...) {
  }
}

// Runs one step of the restore; a failure, returned or raised (a line the services
// queue refused raises), is logged after `who`.
void Step(const std::string& who, const std::string& what, const std::function<common::Status()>& step) noexcept {
  try {
    std::string failure;
    try {
      if (const common::Status st = step(); !st) failure = st.error().Message();
    } catch (const common::Panic& p) {
      failure = p.text();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) Log(who + " cannot " + what + ": " + failure);
  } catch (...) {
  }
}

int Rounded(double target) { return std::isfinite(target) ? static_cast<int>(std::lround(target)) : 0; }

}  // namespace

HeatRestore::HeatRestore(services_base::Library* lib, std::string who) : lib_(lib), who_(std::move(who)) {
  gcode_handling::ActionsLib* plain = lib_->Lib();
  // A fan whose speed cannot be read counts as off, as a procedure finds it outside a
  // print.
  if (plain->HWInteractionAPI) {
    if (const auto objects = plain->HWInteractionAPI->GetObjects({kFan})) {
      const auto status = objects->find("status");
      if (status != objects->end() && status->contains(kFan) && (*status)[kFan].is_object()) {
        const common::Json& fan = (*status)[kFan];
        if (fan.contains("speed") && fan["speed"].is_number()) fan_ = fan["speed"].get<double>();
      }
    } else {
      Log(who_ + " cannot read the part-cooling fan: " + objects.error().Message());
    }
  }
  if (utils::IsRunningDuringPause()) return;

  std::optional<gcode_handling::services::HeatersData> state;
  if (plain->HWInteractionAPI) {
    if (auto read = plain->HWInteractionAPI->GetHeatersState()) {
      state = std::move(*read);
    } else {
      Log(who_ + " cannot read the heater targets: " + read.error().Message());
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
  // Every step catches its own failures; nothing else may leave a destructor.
  try {
    Restore();
  } catch (...) {
  }
}

void HeatRestore::Restore() {
  gcode_handling::ActionsLib* plain = lib_->Lib();
  for (const auto& [section, target] : targets_) {
    Step(who_, common::Sprintf("restore the %s target %d", section, target),
         [&] { return plain->SetTemperature(section, target)(); });
  }
  Step(who_, "restore the part-cooling fan", [&]() -> common::Status {
    if (!plain->SetFan(kFan, fan_)) return common::Fail(common::Error("the fan line was refused"));
    return common::Ok();
  });
}

}  // namespace varnod::modules::services::calibration
