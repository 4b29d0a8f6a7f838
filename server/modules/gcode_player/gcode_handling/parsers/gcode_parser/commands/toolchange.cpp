// The tool words of a job: "T<n>" changes to tool n, "T1<n>" changes to it and passes
// the new nozzle through its cleaner on the way, with an optional purge and retract
// ("T11 I10 S5 R2 P40": 10 mm at 5 mm/s, then 2 mm back at 40 mm/s), and back to the
// job's position.
//
// Every change lifts the head by 0.5 mm first and lowers it after, by the difference
// of the two tools' Z offsets more or less, so the new nozzle ends at the height the
// job means. With the user's swap of tools 0 and 1 on, the job's tool numbers are the
// slicer's: even numbers select tool 1 and odd numbers tool 0.
#include <string>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/cleaner_positions.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/command_utils.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::commands {
namespace {

constexpr double kLift = 0.5;              // mm
constexpr double kLiftFeedrate = 1200;     // mm/min, also of the moves over the cleaner
constexpr double kSecondsToMinutes = 60;

// The word without every occurrence of `prefix`, read as a decimal number.
std::optional<int> ToolNumber(const std::string& word, std::string_view prefix) {
  std::string rest;
  for (std::size_t i = 0; i < word.size();) {
    if (word.compare(i, prefix.size(), prefix) == 0) {
      i += prefix.size();
    } else {
      rest += word[i++];
    }
  }
  auto n = ParseDecimalInt(rest, 32);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

// The tool a job's number selects.
int Selected(const ActionsLib* lib, int n) { return Th0Inverted(lib) ? (n + 1) % 2 : n; }

common::Result<double> WeakNumber(const std::string& text) {
  if (text.empty()) return 0.0;
  return ParseFloat(text);
}

common::Result<bool> WeakBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return common::Fail(common::Errorf(kNumberSyntax, "parsing %q: invalid syntax", text));
}

// The lift before a change: by the lift and any positive rise of the new tool's Z
// offset over the current one's. `held` keeps the library's held lift from before it.
GCodeAction Lift(ActionsLib* lib, int tool, std::shared_ptr<double> held, double lift) {
  return [lib, tool, held, lift] {
    const int current = static_cast<int>(CurrentTool(lib));
    const double dz =
        lib->Storage != nullptr ? lib->Storage->GetToolZOffset(tool) - lib->Storage->GetToolZOffset(current) : 0;
    // Until the next job line the nozzle's height is the change's, not the job's: a cut
    // in between is no restart in the model.
    (void)lib->RecordLift(std::nullopt)();
    *held = lib->HeldLift;
    (void)lib->HeldZHop(dz > 0 ? lift + dz : lift, kLiftFeedrate)();
    return common::Ok();
  };
}

// The lowering after it takes back what the change holds: its lift less the rise of
// the new tool's Z offset (the switch counts it), by the lift and any drop of the
// offset, so the head ends dz higher than it started. A lift the motion host refused
// at the top of the print volume was not counted, and is not taken back.
GCodeAction Lower(ActionsLib* lib, std::shared_ptr<double> held) {
  return [lib, held] {
    (void)lib->HeldZHop(*held - lib->HeldLift, kLiftFeedrate)();
    return common::Ok();
  };
}

}  // namespace

common::Result<T1XArgumentsParseStruct> ParseT1XArguments(const GCode& g) {
  T1XArgumentsParseStruct out;
  struct Number {
    const char* key;
    double* field;
  };
  for (const Number& n : {Number{"I", &out.PurgeLen}, Number{"S", &out.PurgeSpeed}, Number{"R", &out.AfterPurgeRetract},
                          Number{"P", &out.AfterPurgeRetractSpeed}}) {
    if (const std::string* text = ParamAnyCase(g, n.key)) *n.field = TRY(WeakNumber(*text));
  }
  if (const std::string* text = ParamAnyCase(g, "F")) out.Forced = TRY(WeakBool(*text));
  return out;
}

ActionsSet GenericToolChange(ActionsLib* lib, int tool, double lift, NextExtrudePosition record) {
  if (!record) record = lib->FindNextExtrudePosition();
  auto held = std::make_shared<double>(0);
  return {Lift(lib, tool, held, lift), lib->ToolChange(tool, std::move(record)), Lower(lib, held)};
}

ActionsSet t1xHandleCleanup(const GCode& g, ActionsLib* lib, ActionsSet actions, int tool) {
  auto append = [&actions](ActionsSet more) {
    actions.insert(actions.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  auto args = ParseT1XArguments(g);
  const bool fast = lib->Storage != nullptr && lib->Storage->GetFastSwitchState().value_or(false);
  const std::optional<geometry::Point2D> cleaner =
      args && !(fast && !args->Forced) ? GetCleanerAbsPositionForTool(lib->Storage, lib->Printer, tool) : std::nullopt;
  if (!cleaner) {
    append(GenericToolChange(lib, tool, kLift, nullptr));
    return actions;
  }

  const auto [approach, centre, exit] = lib->GetCleanerPathPos(*cleaner);
  const double e = lib->PositionTracker.GetAxisPosition('E');
  // The head travels to the cleaner while the switch settles, passes it and comes back
  // to the job's position: the job's next move starts from where the job has the head,
  // not from the cleaner (in a relative job it would go on from the exit point).
  auto record = std::make_shared<NextExtrudePositionData>();
  record->NextCoord = approach;
  record->TravelFeedrate = lib->Printer.ServicesFeedrate;
  record->TravelWhileSwitching = true;
  append({lib->SavePosition()});
  append(GenericToolChange(lib, tool, kLift, std::move(record)));
  // The cleaner's points are the machine's: absolute whatever mode the job is in.
  append({lib->RelativeE(), lib->AbsoluteXYZ(), lib->GoTo({{'X', centre.X}, {'Y', centre.Y}, {'F', kLiftFeedrate}})});
  if (args->PurgeLen > 0) {
    append({lib->GoTo({{'E', args->PurgeLen}, {'F', args->PurgeSpeed * kSecondsToMinutes}}), lib->AwaitMoveFinish()});
  }
  if (args->AfterPurgeRetract > 0) {
    append({lib->GoTo({{'E', -args->AfterPurgeRetract}, {'F', args->AfterPurgeRetractSpeed * kSecondsToMinutes}}),
            lib->AwaitMoveFinish()});
  }
  append({lib->GoTo({{'X', exit.X}, {'Y', exit.Y}, {'F', kLiftFeedrate}}), lib->RestoreMovementMode(), lib->ResetETo(e),
          lib->RestorePositionXYnZ()});
  return actions;
}

namespace {

// The hooks around a change, the change itself, and the swap it was read with.
ActionsSet ToolWord(const GCode& g, ActionsLib* lib, std::string_view prefix, bool with_cleaner) {
  const std::optional<int> n = ToolNumber(g.Command, prefix);
  if (!n) return {};
  const bool inverted = Th0Inverted(lib);
  const int tool = Selected(lib, *n);
  ActionsSet actions = {WrapHookTriggerIntoAction(lib->CommandsHooks.ToolchangeOnStart, lib)};
  if (with_cleaner) {
    actions = t1xHandleCleanup(g, lib, std::move(actions), tool);
  } else {
    ActionsSet change = GenericToolChange(lib, tool, kLift, nullptr);
    actions.insert(actions.end(), change.begin(), change.end());
  }
  actions.push_back([lib, inverted] {
    lib->AppliedToolInversion = inverted;
    return common::Ok();
  });
  actions.push_back(WrapHookTriggerIntoAction(lib->CommandsHooks.ToolchangeOnEnd, lib));
  return actions;
}

}  // namespace

ActionsSet TX(const GCode& g, ActionsLib* lib) { return ToolWord(g, lib, "T", false); }
ActionsSet T1X(const GCode& g, ActionsLib* lib) { return ToolWord(g, lib, "T1", true); }

}  // namespace varnod::modules::gcode_handling::commands
