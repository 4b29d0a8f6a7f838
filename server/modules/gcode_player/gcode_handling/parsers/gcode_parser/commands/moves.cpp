// Moves, modes, the dwell, the extruder reset, the speed factor, the layer marker,
// pressure advance and the swallowed words.
#include <cmath>
#include <string>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::commands {
namespace {

using namespace std::chrono_literals;

ActionsSet Move(const GCode& g, ActionsLib* lib, const char* command) {
  return {[lib, record = g, command]() mutable {
    const double forced = lib->MoveFeedrateOverride ? lib->MoveFeedrateOverride->load() : 0;
    if (forced > 0) record.Motion.Set('F', forced);
    return lib->PlayMovement(record, command);
  }};
}

// A mode line that the tracker follows once the motion host took it.
ActionsSet Mode(ActionsLib* lib, const char* line, std::string axes, bool relative) {
  return {[lib, line, axes = std::move(axes), relative]() -> common::Status {
    RETURN_IF_ERROR(lib->Send(line));
    for (char axis : axes) lib->PositionTracker.SetRelative(axis, relative);
    return common::Ok();
  }};
}

// The rest of a job's dwell, a second at a time, so that the player can pause or cancel
// between the chunks. Each chunk is a dwell of the motion host, placed in its timeline
// after the moves before it: the head stands still for exactly as long as the job asks,
// and the print-time calculator, which replays the same lines, counts the same time. A
// wait on the server instead would overlap the moves the host still has queued and
// shorten the pause by them.
GCodeAction DwellInChunks(ActionsLib* lib, std::chrono::nanoseconds remaining) {
  return [lib, remaining]() -> common::Status {
    const std::chrono::nanoseconds chunk = std::min<std::chrono::nanoseconds>(remaining, 1s);
    RETURN_IF_ERROR(lib->Send(common::Sprintf("G4 P%.6f", std::chrono::duration<double, std::milli>(chunk).count())));
    const std::chrono::nanoseconds rest = remaining - chunk;
    if (rest.count() <= 0) return common::Ok();
    return common::Fail(PlayMore({DwellInChunks(lib, rest)}));
  };
}

bool IsExtruderKey(const std::string& key) {
  if (key.size() != 8) return false;
  std::string lower;
  for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "extruder";
}

}  // namespace

ActionsSet G0(const GCode& g, ActionsLib* lib) { return Move(g, lib, "G0"); }
ActionsSet G1(const GCode& g, ActionsLib* lib) { return Move(g, lib, "G1"); }
ActionsSet Arc(const GCode& g, ActionsLib* lib) {
  return {[lib, record = g] { return lib->PlayArc(record); }};
}
ActionsSet G90(const GCode&, ActionsLib* lib) { return Mode(lib, "G90", "XYZ", false); }
ActionsSet G91(const GCode&, ActionsLib* lib) { return Mode(lib, "G91", "XYZ", true); }
ActionsSet M82(const GCode&, ActionsLib* lib) { return Mode(lib, "M82", "E", false); }
ActionsSet M83(const GCode&, ActionsLib* lib) { return Mode(lib, "M83", "E", true); }
ActionsSet M400(const GCode&, ActionsLib* lib) { return {lib->AwaitMoveFinish()}; }
ActionsSet Ignore(const GCode&, ActionsLib*) { return {}; }

ActionsSet G4(const GCode& g, ActionsLib* lib) {
  // P is in milliseconds, S in seconds; a present but bad P does not fall back to S.
  const std::string* text = g.Param("P");
  double unit = 1e6;
  if (text == nullptr) {
    text = g.Param("S");
    unit = 1e9;
  }
  if (text == nullptr) return {};
  const auto value = ParseFiniteFloat(*text);
  // The duration must fit in 64-bit nanoseconds.
  if (!value || !(*value > 0) || !(*value < 9223372036854775807.0 / unit)) return {};
  const auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(*value * unit));
  return {DwellInChunks(lib, duration)};
}

ActionsSet G92(const GCode& g, ActionsLib* lib) {
  const std::string* e = g.Param("E");
  if (e == nullptr) return {};
  const auto value = ParseFiniteFloat(*e);
  if (!value) return {};
  return {[lib, g, e = *value]() -> common::Status {
    RETURN_IF_ERROR(ExecuteHook(lib->CommandsHooks.G92BeforeReset, lib));
    lib->PositionTracker.SetAxisPosition('E', e);
    lib->SendUnchecked(BuildParamLine(g, false));
    return ExecuteHook(lib->CommandsHooks.G92AfterReset, lib);
  }};
}

ActionsSet M220(const GCode& g, ActionsLib* lib) {
  double factor = 100;
  if (const std::string* s = g.Param("S")) {
    const auto value = ParseFiniteFloat(*s);
    if (!value || !(*value > 0)) {
      SERVER_LOGF("[M220] invalid speed factor %q\n", *s);
      return {};
    }
    factor = *value;
  }
  return {[lib, factor] {
    if (lib->SpeedFactor) lib->SpeedFactor->store(factor / 100);
    return common::Ok();
  }};
}

ActionsSet M532(const GCode& g, ActionsLib* lib) {
  const std::string* l = g.Param("L");
  if (l == nullptr) return {};
  const auto layer = ParseDecimalInt(*l, 64);
  if (!layer) return {};
  return {[lib, layer = *layer] {
    if (lib->Storage != nullptr) (void)lib->Storage->SaveCurrentLayer(layer);
    return common::Ok();
  }};
}

ActionsSet SET_PRESSURE_ADVANCE(const GCode& g, ActionsLib* lib) {
  return {[lib, record = g]() mutable {
    // The first tool head's shared extruder stepper is the one the job means; a head
    // without one takes no extruder name at all.
    if (!record.Params) record.Params.emplace();
    record.Params->EraseIf(IsExtruderKey);
    const hwdata::Toolhead* head = lib->Printer.Toolheads.empty() ? nullptr : lib->Printer.Toolheads.front().get();
    if (const auto* shared = dynamic_cast<const hwdata::ISharedExtruderStepper*>(head)) {
      record.Params->Set("EXTRUDER", shared->GetSharedExtruderName());
    }
    return lib->SendCommand(record, true)();
  }};
}

}  // namespace varnod::modules::gcode_handling::commands
