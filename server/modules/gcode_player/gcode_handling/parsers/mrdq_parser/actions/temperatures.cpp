// Bed, chamber and tool temperatures from the material profiles, the chamber fans, the
// heat-up of a cold tool at its cleaner and the wait for the hot end's cold zone.
//
// The chamber is heated with its recirculation fan running: whenever the chamber gets
// a target, the recirculation runs at least at the user's share (never below 40 %).
#include <algorithm>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

using namespace std::chrono_literals;

constexpr char kBed[] = "heater_bed";
constexpr char kChamber[] = "heater_generic chamber";
// The full section name is the key for reading the fan's state; SET_FAN_SPEED takes only its last
// word.
constexpr char kRecirculationFan[] = "fan_generic recirculation";
constexpr char kColdZoneSensor[] = "temperature_sensor rtd3";
// The recirculation share the chamber never heats below.
constexpr double kMinRecirculation = 0.4;
// A tool this much below its target is heated at its cleaner before it prints (°C).
constexpr double kReachTolerance = 5;
// The cold zone must cool this far below its limit before printing goes on (°C).
constexpr double kColdZoneHysteresis = 2.1;

}  // namespace

GCodeAction MrdqActionsLib::UpdateTableTemperature() {
  return [this]() -> common::Status {
    // The target is computed when the action plays, not when it is built. An error returns here,
    // before anything is sent, and becomes the action's result.
    const int target = TRY(GetMrdqTableTemp());
    return ActionsLib->SetTemperature(kBed, target)();
  };
}

GCodeAction MrdqActionsLib::UpdateTableTemperatureForAllTools() {
  return [this]() -> common::Status {
    const int target = TRY(GetMrdqTableTempForAllTools());
    return ActionsLib->SetTemperature(kBed, target)();
  };
}

GCodeAction MrdqActionsLib::ChamberTemperatureAction(bool all_tools) {
  return [this, all_tools] {
    // Only a definite "not in use" switches the heater off. When the setting cannot be told, the
    // code goes on to heat by the materials.
    if (ChamberInUse() == std::optional<bool>(false)) {
      (void)ActionsLib->SetTemperature(kChamber, 0)();
      return common::Ok();
    }
    const auto target = all_tools ? GetMrdqChamberTempForAllTools() : GetMrdqChamberTemp();
    // Without a target the heater is left as it was and the job goes on, unlike the bed actions,
    // which pass the error up.
    if (!target) {
      SERVER_LOGF("%v", target.error());
      return common::Ok();
    }
    if (auto recirculation = ensureChamberRecirculation(); !recirculation) SERVER_LOGF("%v", recirculation.error());
    (void)ActionsLib->SetTemperature(kChamber, *target)();
    return common::Ok();
  };
}

GCodeAction MrdqActionsLib::UpdateChamerTemperature() { return ChamberTemperatureAction(false); }
GCodeAction MrdqActionsLib::UpdateChamerTemperatureForAllTools() { return ChamberTemperatureAction(true); }

// Reads status, then the fan's object, then its speed from the reply. Only a failed request is an
// error; a reply without a numeric speed counts as 0, a fan standing still, so
// ensureChamberRecirculation then sends its command.
common::Result<double> MrdqActionsLib::getFanSpeed(const std::string& fan) {
  if (!ActionsLib->HWInteractionAPI) return common::Fail(common::kGenericError, "the action library has no motion-host state client");
  const common::Json reply = TRY(ActionsLib->HWInteractionAPI->GetObjects({fan}));
  const common::Json* speed = nullptr;
  if (const auto status = reply.find("status"); status != reply.end() && status->is_object()) {
    if (const auto object = status->find(fan); object != status->end() && object->is_object()) {
      if (const auto s = object->find("speed"); s != object->end()) speed = &*s;
    }
  }
  return speed != nullptr && speed->is_number() ? speed->get<double>() : 0.0;
}

// Raises the fan and never slows it. A stored share of 0.3 becomes 0.4; with the fan already at
// 0.6 nothing is sent, while a stored 0.7 sends 0.7. If the stored share cannot be read, the
// minimum stands in for it.
common::Status MrdqActionsLib::ensureChamberRecirculation() {
  double share = kMinRecirculation;
  if (ActionsLib->Storage != nullptr) {
    if (auto stored = ActionsLib->Storage->GetChamberRecirculation()) {
      share = *stored;
    } else {
      SERVER_LOGF("%v", stored.error());
    }
  }
  share = std::max(share, kMinRecirculation);
  // An unreadable speed falls through to the command: setting a share the fan may already have
  // costs nothing, skipping it could leave the fan off.
  if (auto speed = getFanSpeed(kRecirculationFan); !speed) {
    SERVER_LOGF("cannot get chamber recirculation fan speed: %v", speed.error());
  } else if (share <= *speed) {
    return common::Ok();
  }
  return ActionsLib->Send(common::Sprintf("SET_FAN_SPEED FAN=recirculation SPEED=%f", share));
}

GCodeAction MrdqActionsLib::UpdateChamberFan(bool recirculation, bool intake) {
  return [this, recirculation, intake] {
    if (intake) {
      // The profile gives percent and the command takes a share: 35 becomes 0.35.
      ActionsLib->SendUnchecked(common::Sprintf("SET_FAN_SPEED FAN=intake SPEED=%f", GetMrdqChamberIntake() / 100.0));
    }
    if (!recirculation) return common::Ok();
    // A chamber in use needs the heating share, so the material's percentage must not override it.
    // Here an unknown state counts as not in use, the opposite of ChamberTemperatureAction.
    if (ChamberInUse() == std::optional<bool>(true)) {
      if (auto ensured = ensureChamberRecirculation(); !ensured) SERVER_LOGF("%v", ensured.error());
    } else {
      ActionsLib->SendUnchecked(
          common::Sprintf("SET_FAN_SPEED FAN=recirculation SPEED=%f", GetMrdqChamberRecirc() / 100.0));
    }
    return common::Ok();
  };
}

GCodeAction MrdqActionsLib::UpdateToolTemperature(int tool, services::HeatersData heaters) {
  return [this, tool, heaters = std::move(heaters)]() -> common::Status {
    if (!ValidTool(tool)) {
      SERVER_LOGF("invalid tool %d", tool);
      return common::Ok();
    }
    const std::string section = ToolSection(tool);
    const auto entry = heaters.Heaters.find(section);
    // Whether the tool was heating comes from the `heaters` captured when the action was built,
    // while the temperature comes from the profile at play time. A tool absent from that snapshot
    // is passed as a default entry.
    const int target = TRY(GetToolMRDQOverride(tool, entry != heaters.Heaters.end() ? entry->second : services::HeaterData{}));
    return ActionsLib->SetTemperature(section, target)();
  };
}

GCodeAction MrdqActionsLib::UpdateToolTemperatureToIdle(int tool) {
  return [this, tool]() -> common::Status {
    if (!ValidTool(tool)) {
      SERVER_LOGF("invalid tool %d", tool);
      return common::Ok();
    }
    const auto profile = ToolMaterial(tool);
    if (!profile) {
      SERVER_LOGF("%v", profile.error());
      return common::Fail(profile.error());
    }
    return ActionsLib->SetTemperature(ToolSection(tool), (*profile)->IdleTemp)();
  };
}

GCodeAction MrdqActionsLib::ReachToolTemperature(int tool) {
  return [this, tool]() -> common::Status {
    if (!ValidTool(tool)) {
      SERVER_LOGF("[rtt] invalid tool %d", tool);
      return common::Ok();
    }
    // A profile whose first-layer or later temperature the nozzle cannot work at stops
    // the print here, before its wait: 0 °C or a target below the room passes at once and
    // the next moves extrude through a cold nozzle. An estimate waits for nothing.
    if (!ActionsLib->TimeCalculator) {
      const auto profile = ToolMaterial(tool);
      if (!profile) {
        SERVER_LOGF("%v", profile.error());
        return common::Fail(profile.error());
      }
      // Both temperatures are checked whatever the layer: a profile with 215 for the first layer
      // and 0 for the rest stops here, not at the second layer.
      const auto bad = *profile ? UnworkableTemperature(tool, **profile, {NozzleTemperature::kFirstLayer,
                                                                           NozzleTemperature::kPrint})
                                : std::nullopt;
      if (bad) {
        const std::string why = bad->Why("печать");
        SERVER_LOGF("[rtt] nozzle %d not heated: %s", tool, why);
        return common::Fail(common::Error(kUnworkableNozzle, why));
      }
    }
    const int target = TRY(GetToolTemperature(tool));
    return ActionsLib->CreateGenericHeatupAction(ToolSection(tool), target, kReachTolerance, false)();
  };
}

// The cell is false until the action has played, so the caller must read it afterwards. The action
// shares ownership of it. If the heaters or the tool's entry cannot be read, the action succeeds
// without heating.
std::pair<GCodeAction, std::shared_ptr<bool>> MrdqActionsLib::ReachWithStandby(int tool) {
  auto heated = std::make_shared<bool>(false);
  GCodeAction action = [this, tool, heated]() -> common::Status {
    if (!ValidTool(tool)) {
      SERVER_LOGF("[rws] invalid tool %d", tool);
      return common::Ok();
    }
    if (!ActionsLib->HWInteractionAPI) return common::Ok();
    const auto heaters = ActionsLib->HWInteractionAPI->GetHeatersState();
    if (!heaters) {
      SERVER_LOGF("[rws] invalid heaters %v", heaters.error());
      return common::Ok();
    }
    const std::string section = ToolSection(tool);
    const auto entry = heaters->Heaters.find(section);
    if (entry == heaters->Heaters.end()) {
      SERVER_LOGF("[rws] invalid tool %s", section);
      return common::Ok();
    }
    auto target = GetToolTemperature(tool);
    if (!target) SERVER_LOGF("[rws] invalid tool target %v", target.error());
    // With a target of 220 the tool is heated below 215 and left alone from 215 up. A target that
    // failed to read counts as 0, so a nozzle at room temperature passes as well.
    if (!(entry->second.Temperature < target.value_or(0) - kReachTolerance)) return common::Ok();
    *heated = true;
    gcode_handling::ActionsLib& lib = *ActionsLib;
    // Compares with the current tool when it plays, after the heat-up, not when the list is built.
    GCodeAction change = [this, tool]() -> common::Status {
      if (CurrentTool() == tool) return common::Ok();
      // Over another nozzle the height no longer tells where the job stands.
      (void)ActionsLib->RecordLift(std::nullopt)();
      return ActionsLib->ToolChange(tool, nullptr)();
    };
    // These steps go back to the runner as a continuation, not as a real error. The order matters:
    // the position is saved before the head leaves it, the tool is hot before it is changed to and
    // purged, and the return comes last.
    return common::Fail(PlayMore({lib.SetExplanation(common::Sprintf("Нагрев сопла %d", tool + 1)), lib.SavePosition(),
                                  lib.LiftAway(1, 600), lib.GoToToolCleanerStandby(tool), ReachToolTemperature(tool),
                                  std::move(change), ForcePushThroughCleaner(), lib.RestorePositionXYnZ()}));
  };
  return {std::move(action), std::move(heated)};
}

GCodeAction MrdqActionsLib::StartColdZoneTempPause() {
  return [this] {
    // The position is taken before the lift and the parking move; read later, it would be the
    // place beside the cleaner.
    const PositionTracker& t = ActionsLib->PositionTracker;
    const geometry::Point3D back_to{t.GetAxisPosition('X'), t.GetAxisPosition('Y'), t.GetAxisPosition('Z')};
    (void)ActionsLib->LiftAway(1, 600)();
    (void)ActionsLib->GoToCurrentToolCleanerStandby()();
    return AwaitColdZoneTemp(back_to)();
  };
}

GCodeAction MrdqActionsLib::AwaitColdZoneTemp(std::optional<geometry::Point3D> back_to) {
  return [this, back_to]() -> common::Status {
    gcode_handling::ActionsLib& lib = *ActionsLib;
    // An estimate heats nothing, so a wait on real sensors would not end by itself.
    if (lib.TimeCalculator) return common::Ok();
    // Paces the polling, since the action queues itself again until the zone is cool.
    if (lib.GCodeQueue) lib.GCodeQueue->Sleep(500ms);
    // Read again at every pass, through the library's own view instead of the default live one.
    const auto limit = GetMrdqColdZoneTemp(materials_);
    if (!limit) {
      SERVER_LOGF("%v", limit.error());
      return common::Fail(limit.error());
    }
    if (!lib.HWInteractionAPI) return common::Fail(common::kGenericError, "the action library has no motion-host state client");
    const auto heaters = lib.HWInteractionAPI->GetHeatersState();
    if (!heaters) {
      SERVER_LOGF("%v", heaters.error());
      return common::Fail(heaters.error());
    }
    const auto sensor = heaters->Heaters.find(kColdZoneSensor);
    if (sensor == heaters->Heaters.end()) {
      SERVER_LOGF("no rtd");
      return common::Ok();
    }
    // Every heating tool waits at its idle temperature meanwhile.
    for (int tool = 0; tool < ToolCount(); ++tool) {
      const auto entry = heaters->Heaters.find(ToolSection(tool));
      // A tool with target 0 stays off; setting it to idle would start heating it.
      if (entry != heaters->Heaters.end() && entry->second.Target != 0) (void)UpdateToolTemperatureToIdle(tool)();
    }
    // With a limit of 45 the wait goes on at 43 and ends at 42, so printing does not resume right
    // at the limit.
    if (sensor->second.Temperature > *limit - kColdZoneHysteresis) {
      (void)lib.SetExplanation("Ожидание охлаждения холодной зоны")();
      // Each pass ends and queues a new one instead of looping here, which hands control back to
      // the runner between polls.
      return common::Fail(PlayMore({AwaitColdZoneTemp(back_to)}));
    }
    // The wait left the heating tools at idle, so the current one must reach its working
    // temperature before the purge pushes filament through it.
    ActionsSet resume = {lib.SetExplanation("Ожидание нагрева активного сопла"),
                         ReachToolTemperature(static_cast<int>(CurrentTool())), ForcePushThroughCleaner(),
                         lib.ClearState()};
    if (back_to) {
      // Back to the job's position as every job move goes out (with the current tool's
      // offsets), in an absolute move whatever mode the job is in; the lift ends there.
      resume.push_back([&lib, at = *back_to] {
        (void)lib.RecordLift(std::nullopt)();
        const geometry::Point3D o = lib.CurrentToolOffset();
        // If G90 is not accepted the move is skipped, because in relative mode these coordinates
        // would be taken as distances. HeldLift is cleared only once the return move has been
        // issued.
        if (lib.Send("G90")) {
          (void)lib.GoTo({{'X', at.X + o.X}, {'Y', at.Y + o.Y}, {'Z', at.Z + o.Z}, {'F', lib.Printer.ServicesFeedrate}})();
          lib.HeldLift = 0;
        }
        // Undoes the G90 above, so the next job line finds the mode the job had set.
        return lib.RestoreMovementMode()();
      });
    }
    return common::Fail(PlayMore(std::move(resume)));
  };
}

}  // namespace varnod::modules::gcode_handling::mrdq
