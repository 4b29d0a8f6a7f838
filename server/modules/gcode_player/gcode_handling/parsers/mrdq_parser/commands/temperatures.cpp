// Temperatures of the slicer dialect: the job names the tool, the material decides the
// temperature (the S of M104 and M109 is ignored); the bed and the chamber take the
// materials' temperatures, and M190 waits for both.
#include <limits>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::mrdq::commands {
namespace {

constexpr char kBed[] = "heater_bed";
constexpr char kChamber[] = "heater_generic chamber";
// One-sided tolerances of the waits (°C).
constexpr double kChamberTolerance = 15;
constexpr double kBedTolerance = 5;

// A tool number of the job: the slicer's, swapped between 0 and 1 on an inverted head.
std::int64_t Physical(const MrdqActionsLib* lib, std::int64_t tool) {
  return lib->Th0Inverted() ? (tool + 1) % 2 : tool;
}

// Where a wait stands after one check: its requested actions gathered, or its error.
common::Status Check(GCodeAction check, ActionsSet& requested) {
  auto [actions, err] = pullActionsFromError(check());
  if (err) return common::Fail(std::move(*err));
  requested.insert(requested.end(), actions.begin(), actions.end());
  return common::Ok();
}

std::string HeatupText(bool chamber_off, bool restore) {
  if (restore) return chamber_off ? "Восстановление: ожидание нагрева стола" : "Восстановление: ожидание нагрева камеры и стола";
  return chamber_off ? "Ожидание нагрева стола" : "Ожидание нагрева камеры и стола";
}

}  // namespace

std::pair<ActionsSet, std::optional<common::Error>> pullActionsFromError(const common::Status& result) {
  if (result) return {{}, std::nullopt};
  if (const NeedsMoreToBePlayed* more = FindContinuation(result.error())) return {more->Actions, std::nullopt};
  return {{}, result.error()};
}

ActionsSet M104(const GCode& g, MrdqActionsLib* lib) {
  const std::string* t = g.Param("T");
  const auto parsed = ParseDecimalInt(t != nullptr ? *t : "", 64);
  if (!parsed) {
    SERVER_LOGF("M104: parse error %s\n", parsed.error());
    return {};
  }
  if (*parsed < 0) {
    SERVER_LOGF("M104: invalid tool index %d\n", *parsed);
    return {};
  }
  const std::int64_t tool = Physical(lib, *parsed);
  if (tool >= lib->ToolCount()) {
    SERVER_LOGF("M104: invalid tool index %d\n", tool);
    return {};
  }
  return {[lib, tool = static_cast<int>(tool)]() -> common::Status {
    const auto profile = lib->ToolMaterial(tool);
    if (!profile) {
      SERVER_LOGF("M104: %s\n", profile.error().Message());
      return common::Fail(profile.error());
    }
    // The first-layer temperature holds for the first two layers.
    const int target = lib->CurrentLayer() < 2 ? (*profile)->FlExtruderTemp : (*profile)->ExtruderTemp;
    gcode_handling::ActionsLib& plain = *lib->Lib();
    return plain.SetTemperature(plain.Printer.GetAllTools()[static_cast<std::size_t>(tool)]->GetSectionName(), target)();
  }};
}

ActionsSet M109(const GCode& g, MrdqActionsLib* lib) {
  const std::string* t = g.Param("T");
  const auto parsed = ParseDecimalInt(t != nullptr ? *t : "", 8);
  if (!parsed) {
    SERVER_LOGF("%s\n", parsed.error());
    return {};
  }
  if (*parsed < 0 || *parsed >= lib->ToolCount()) {
    SERVER_LOGF("invalid tool index %d\n", *parsed);
    return {};
  }
  const int tool = static_cast<int>(Physical(lib, *parsed));
  gcode_handling::ActionsLib& plain = *lib->Lib();
  return {plain.SetBusy(true), plain.SetExplanation(common::Sprintf("Ожидание нагрева сопла %d", tool + 1)),
          lib->ReachToolTemperature(tool), plain.SetBusy(false)};
}

ActionsSet M140(const GCode& g, MrdqActionsLib* lib) {
  return {[lib, record = g]() mutable -> common::Status {
    const int target = TRY(lib->GetMrdqTableTemp());
    if (!record.Params) record.Params.emplace();
    record.Params->Set("S", std::to_string(target));
    return common::Fail(PlayMore(gcode_handling::commands::M140(record, lib->Lib())));
  }};
}

ActionsSet M190(const GCode&, MrdqActionsLib* lib) {
  return {[lib] {
    return common::Status(common::Fail(PlayMore(
        {lib->UpdateChamerTemperature(), createMrdqHeatupActionWithPenalty(lib, false, std::make_shared<bool>(false))})));
  }};
}

namespace {

// The heat-up with `may_home`: the head is homed first when it is not. The step right
// after that homing does not home again.
GCodeAction HeatupAction(MrdqActionsLib* lib, bool restore, std::shared_ptr<bool> penalty, bool may_home) {
  return [lib, restore, penalty, may_home]() -> common::Status {
    gcode_handling::ActionsLib& plain = *lib->Lib();
    if (!*penalty) {
      plain.StartTimePenalty();
      *penalty = true;
    }
    auto fail = [&](common::Error err) {
      if (*penalty) {
        plain.StopTimePenalty();
        *penalty = false;
      }
      return common::Fail(std::move(err));
    };
    const auto table = lib->GetMrdqTableTemp();
    if (!table) return fail(table.error());
    const auto chamber = lib->GetMrdqChamberTemp();
    if (!chamber) return fail(chamber.error());
    bool chamber_off = false;
    if (plain.Storage != nullptr) {
      const auto used = plain.Storage->GetChamberIsUsedState();
      chamber_off = used && !*used;
    }
    (void)plain.SetBusy(true)();

    if (!chamber_off && !restore) {
      // The chamber heats with the head parked; the head must be homed to get there.
      // The homing is handed to the player, followed by this step without it: the
      // player takes a pause between the homing's steps and goes on with the rest after
      // the resume (a start routine plays on and pauses after it), so the head never
      // parks on axes a pause left unhomed.
      if (may_home) {
        const auto homed = plain.HWInteractionAPI ? plain.HWInteractionAPI->GetHomedAxes()
                                                  : common::Result<std::array<bool, 5>>(std::array<bool, 5>{});
        if (!homed || !(*homed)[0] || !(*homed)[1] || !(*homed)[2]) {
          ActionsSet homing = gcode_handling::commands::GenericHoming(CommandToGcode("G28 T0 S"), &plain);
          homing.push_back(HeatupAction(lib, restore, penalty, false));
          return common::Fail(PlayMore(std::move(homing)));
        }
      }
      const geometry::Point3D& standby = plain.Printer.StandbyPosition;
      (void)plain.TravelTo({{'X', standby.X}, {'Y', standby.Y}, {'Z', standby.Z}, {'F', plain.Printer.ServicesFeedrate}})();
    }

    ActionsSet requested;
    if (chamber_off) {
      (void)plain.SetTemperature(kChamber, 0)();
    } else if (auto checked = Check(plain.CreateGenericHeatupCheckAction(kChamber, *chamber, kChamberTolerance, false),
                                    requested);
               !checked) {
      return fail(checked.error());
    }
    (void)lib->UpdateChamberFan(true, false)();
    if (auto checked = Check(plain.CreateGenericHeatupCheckAction(kBed, *table, kBedTolerance, false), requested);
        !checked) {
      return fail(checked.error());
    }
    // The checks have set the targets; what they ask for only tells that a temperature
    // is not there yet.
    if (!requested.empty()) {
      (void)plain.SetExplanation(HeatupText(chamber_off, restore))();
      return common::Fail(PlayMore({plain.Dwell(500), HeatupAction(lib, restore, penalty, true)}));
    }
    (void)plain.ClearState()();
    if (*penalty) {
      plain.StopTimePenalty();
      *penalty = false;
    }
    return common::Ok();
  };
}

}  // namespace

GCodeAction createMrdqHeatupActionWithPenalty(MrdqActionsLib* lib, bool restore, std::shared_ptr<bool> penalty) {
  return HeatupAction(lib, restore, std::move(penalty), true);
}

}  // namespace varnod::modules::gcode_handling::mrdq::commands
