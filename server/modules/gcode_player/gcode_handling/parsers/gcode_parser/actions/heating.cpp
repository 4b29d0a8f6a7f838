// Heaters, fans and PID calibration of the action library.
//
// Heat-up waits never block the player: a pass that finds its heater not yet warm
// asks for a one-second dwell, a fresh copy of itself and (on the first pass) a
// ClearState, so the player polls once a second and checks for pause and cancel in
// between; the one ClearState runs once the wait is over. One flag cell is
// shared by all passes of one wait: it is set while the wait's time-penalty span is
// open, and every exit but the continuation closes the span.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

namespace varnod::modules::gcode_handling {
namespace {

inline constexpr common::ErrorKind kHeatingError{"heating"};
inline constexpr char kBed[] = "heater_bed";
inline constexpr char kChamber[] = "heater_generic chamber";
inline constexpr char kRecirculation[] = "fan_generic recirculation";

std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

common::Result<int> ActionsLib::LimitToSensorRange(const std::string& heater, int target) {
  if (!HeaterSensorWD) return target;
  const auto types = TRY(HeaterSensorWD->GetHeatersState());
  const auto it = types.find(heater);
  if (it == types.end()) return target;
  const auto [low, high] = it->second.ToUserSpaceLimits();
  SERVER_LOGF("limiting tool %s min: %d max: %d", heater, low, high);
  return std::max(std::min(high, target), low);
}

GCodeAction ActionsLib::SetTemperature(const std::string& heater, int target) {
  if (TemperatureOverride) target = TemperatureOverride(heater, target);
  if (heater == kChamber && Printer.Chamber) target = std::min(target, static_cast<int>(Printer.Chamber->MaxTemp));
  if (HeaterShortName(heater) == kBed) {
    return [this, target]() -> common::Status {
      if (!TableHeatManager) return common::Fail(kHeatingError, "the action library has no bed heat manager");
      return TableHeatManager->SetTemperature(target);
    };
  }
  return [this, heater, target]() -> common::Status {
    // Every sensor type's range starts at 0, so a switch-off needs no range and must not
    // wait on the sensor watchdog: a watchdog that cannot be read would otherwise leave
    // the heater on.
    if (target <= 0) return Send(common::Sprintf("SET_HEATER_TEMPERATURE HEATER=%s TARGET=0", HeaterShortName(heater)));
    auto limited = LimitToSensorRange(heater, target);
    if (!limited) {
      SERVER_LOGF("toolHeaters err: %s", limited.error());
      return common::Fail(limited.error());
    }
    return Send(common::Sprintf("SET_HEATER_TEMPERATURE HEATER=%s TARGET=%d", HeaterShortName(heater), *limited));
  };
}

GCodeAction ActionsLib::TemperatureWait(const std::string& sensor, int minimum) {
  return SendIgnoringAction(common::Sprintf("TEMPERATURE_WAIT SENSOR=%s MINIMUM=%d", HeaterShortName(sensor), minimum));
}

void ActionsLib::CloseWaitSpan(std::shared_ptr<bool>& penalty_open) {
  if (penalty_open && *penalty_open) {
    StopTimePenalty();
    *penalty_open = false;
  }
}

GCodeAction ActionsLib::CreateGenericHeatupAction(const std::string& heater, int target, double tolerance,
                                                  bool two_sided) {
  return createGenericHeatupAction(heater, target, tolerance, two_sided, std::make_shared<bool>(false));
}

GCodeAction ActionsLib::CreateGenericHeatupCheckAction(const std::string& heater, int target, double tolerance,
                                                       bool two_sided) {
  return createGenericHeatupAction(heater, target, tolerance, two_sided, nullptr);
}

int ActionsLib::HeatupTarget(const std::string& heater, int target) {
  if (heater == kChamber && Printer.Chamber) target = std::min(target, static_cast<int>(Printer.Chamber->MaxTemp));
  if (TemperatureOverride) target = TemperatureOverride(heater, target);
  auto limited = LimitToSensorRange(heater, target);
  if (limited) return *limited;
  SERVER_LOGF("toolHeaters err: %s", limited.error());
  return target;
}

common::Status ActionsLib::LookAtHeater(const std::string& heater, int target, double tolerance, bool two_sided) {
  if (!HWInteractionAPI) {
    return common::Fail(common::Error(kHeatingError, "the action library has no motion-host state client"));
  }
  auto heaters = HWInteractionAPI->GetHeatersState();
  if (!heaters) {
    SERVER_LOGF("error while fetching heaters: %s", heaters.error());
    return common::Fail(heaters.error());
  }
  const auto entry = heaters->Heaters.find(heater);
  if (entry == heaters->Heaters.end()) {
    std::string text = common::Sprintf("heater '%s' doesn't exist", heater);
    SERVER_LOGF("%s", text);
    return common::Fail(common::Error(kHeatingError, std::move(text)));
  }
  if (entry->second.Target != static_cast<double>(target)) RETURN_IF_ERROR(SetTemperature(heater, target)());
  const double temperature = entry->second.Temperature;
  if (temperature > target - tolerance && (!two_sided || temperature < target + tolerance)) return common::Ok();
  return common::Fail(kHeaterNotReached, "the heater is not at its target yet");
}

GCodeAction ActionsLib::createGenericHeatupAction(const std::string& heater, int target, double tolerance,
                                                  bool two_sided, std::shared_ptr<bool> penalty_open, bool again) {
  if (TimeCalculator) return SetTemperature(heater, target);
  if (heater == kBed) return createTablePreheatAction(target, std::move(penalty_open), again);
  target = HeatupTarget(heater, target);
  return [this, heater, target, tolerance, two_sided, penalty_open, again]() mutable -> common::Status {
    if (penalty_open && !*penalty_open) {
      StartTimePenalty();
      *penalty_open = true;
    }
    const common::Status look = LookAtHeater(heater, target, tolerance, two_sided);
    if (look) {
      if (GCodePlayerControls) GCodePlayerControls->ClearState();
      CloseWaitSpan(penalty_open);
      return common::Ok();
    }
    if (!look.error().Is(kHeaterNotReached)) {
      CloseWaitSpan(penalty_open);
      return look;
    }
    GCodeAction next = createGenericHeatupAction(heater, target, tolerance, two_sided, penalty_open, true);
    if (again) return common::Fail(PlayMore({Dwell(1000), std::move(next)}));
    return common::Fail(PlayMore({Dwell(1000), std::move(next), ClearState()}));
  };
}

GCodeAction ActionsLib::CreateTablePreheatAction(int target) {
  return createTablePreheatAction(target, std::make_shared<bool>(false));
}

GCodeAction ActionsLib::createTablePreheatAction(int target, std::shared_ptr<bool> penalty_open, bool again) {
  if (TimeCalculator) return SetTemperature(kBed, target);
  return [this, target, penalty_open, again]() mutable -> common::Status {
    if (TemperatureOverride) target = TemperatureOverride(kBed, target);
    if (penalty_open && !*penalty_open) {
      StartTimePenalty();
      *penalty_open = true;
    }
    auto fail = [&](common::Error err) {
      CloseWaitSpan(penalty_open);
      return common::Fail(std::move(err));
    };
    if (!HWInteractionAPI || !TableHeatManager) {
      return fail(common::Error(kHeatingError, "the action library has no bed heat manager"));
    }
    auto heaters = HWInteractionAPI->GetHeatersState();
    if (!heaters) {
      SERVER_LOGF("error while fetching heaters: %s", heaters.error());
      return fail(heaters.error());
    }
    if (!heaters->Heaters.contains(kBed)) {
      SERVER_LOGF("heater 'heater_bed' doesn't exist");
      return fail(common::Error(kHeatingError, "heater 'heater_bed' doesn't exist"));
    }
    auto state = TableHeatManager->GetState();
    if (!state) return fail(state.error());
    if (state->Status == services::kTableTargetReached) {
      CloseWaitSpan(penalty_open);
      return common::Ok();
    }
    if (state->Status == services::kTableIdle || state->UserRequestedTarget != target) {
      (void)TableHeatManager->SetTemperature(target);
    }
    GCodeAction next = createTablePreheatAction(target, penalty_open, true);
    if (again) return common::Fail(PlayMore({Dwell(1000), std::move(next)}));
    return common::Fail(PlayMore({Dwell(1000), std::move(next), ClearState()}));
  };
}

GCodeAction ActionsLib::TurnOffHeaters() {
  return [this] {
    const common::Status bed = TableHeatManager ? TableHeatManager->SetTemperature(0)
                                                : common::Status(common::Fail(kHeatingError, "the action library has no bed heat manager"));
    const common::Status rest = Send("TURN_OFF_HEATERS");
    return JoinErrors({bed, rest});
  };
}

bool ActionsLib::SetFan(const std::string& fan, double speed) {
  if (fan == "fan") return static_cast<bool>(Send(common::Sprintf("M106 S%.0f", 255 * speed)));
  const std::vector<std::string> words = SplitBlanks(fan);
  if (words.size() < 2) {
    std::printf("invalid fan section: %s\n", fan.c_str());
    std::fflush(stdout);
    return false;
  }
  if (words[0] == "heater_fan") {
    const common::Json request{{"method", common::Sprintf("heater_fan/%s/override", words[1])},
                               {"params", {{"speed", speed}}}};
    if (auto reply = SendPayload(request); !reply) {
      SERVER_LOGF("cannot override heater fan %s: %v", fan, reply.error());
      return false;
    }
    return true;
  }
  if (fan == kRecirculation && speed == 0) {
    // The chamber is heated with the recirculation running: its preheat stops first.
    if (!HWInteractionAPI) return false;
    auto heaters = HWInteractionAPI->GetHeatersState();
    if (!heaters) {
      SERVER_LOGF("cannot get chamber heater state before stopping recirculation: %v", heaters.error());
      return false;
    }
    const auto chamber = heaters->Heaters.find(kChamber);
    if (chamber != heaters->Heaters.end() && chamber->second.Target > 0) {
      if (auto off = TurnOffHeaters()(); !off) {
        SERVER_LOGF("cannot turn off preheat before stopping recirculation: %v", off.error());
        return false;
      }
    }
  }
  return static_cast<bool>(Send(common::Sprintf("SET_FAN_SPEED FAN=\"%s\" SPEED=%f", words[1], speed)));
}

bool ActionsLib::RestoreRadiatorFan() {
  if (auto waited = Send("DRAV_WAIT_MOVES"); !waited) {
    SERVER_LOGF("cannot wait for fan commands before radiator restoration: %v", waited.error());
    return false;
  }
  (void)Dwell(100)();
  if (auto reply = SendPayload(common::Json{{"method", "heater_fan/extruder_fan/restore"}}); !reply) {
    SERVER_LOGF("cannot restore radiator fan: %v", reply.error());
    return false;
  }
  return true;
}

GCodeAction ActionsLib::UpdateChamberFansFromStorage() {
  return [this] {
    double share = 0.4;
    if (Storage != nullptr) {
      auto stored = Storage->GetChamberRecirculation();
      if (stored) {
        share = *stored;
      } else {
        SERVER_LOGF("%s", stored.error());
      }
    }
    SendUnchecked(common::Sprintf("SET_FAN_SPEED FAN=recirculation SPEED=%f", std::max(share, 0.4)));
    SendUnchecked("SET_FAN_SPEED FAN=intake SPEED=0");
    return common::Ok();
  };
}

GCodeAction ActionsLib::StartPidCalibrateForAllActiveTools() {
  return [this] {
    if (TimeCalculator || !PIDCalibrator || !HWInteractionAPI) return common::Ok();
    auto heaters = HWInteractionAPI->GetHeatersState();
    if (!heaters) {
      SERVER_LOGF("[PID:START_ACT] hw get error: %s\n", heaters.error());
      return common::Ok();
    }
    for (const hwdata::HeaterToolPtr& tool : Printer.GetAllTools()) {
      double target = 0;
      if (auto it = heaters->Heaters.find(tool->GetSectionName()); it != heaters->Heaters.end()) {
        target = it->second.Target;
      } else {
        SERVER_LOGF("[PID:START_ACT] tool %s is not ok\n", tool->GetSectionName());
      }
      if (target == 0) {
        SERVER_LOGF("[PID:START_ACT] target is 0 on  %s\n", tool->GetName());
        continue;
      }
      SERVER_LOGF("[PID:START_ACT] started pid calibration for: %s\n", tool->GetName());
      if (auto started = PIDCalibrator->StartPIDCalibration({tool->GetName(), static_cast<int>(target)}); !started) {
        SERVER_LOGF("[PID:START_ACT] pid error: %s\n", started.error());
        break;
      }
    }
    return common::Ok();
  };
}

GCodeAction ActionsLib::AwaitAllPidCalibrations() {
  return [this] {
    if (TimeCalculator || !PIDCalibrator) return common::Ok();
    if (auto done = PIDCalibrator->AwaitPIDCalibration(); !done) {
      SERVER_LOGF("[PID:AWAIT_ACT] pid error: %s\n", done.error());
    } else {
      SERVER_LOGF("[PID:AWAIT_ACT] done\n");
    }
    return common::Ok();
  };
}

}  // namespace varnod::modules::gcode_handling
