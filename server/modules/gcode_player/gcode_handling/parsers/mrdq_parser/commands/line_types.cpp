// Line types: M1109 defines one (S the type, V the slicer's speed for it in mm/s, A
// its acceleration, P the base profile whose user speed replaces V, Q the square
// corner velocity), M1105 selects one and sets its acceleration and square corner
// velocity on the motion host.
#include <string>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::mrdq::commands {
namespace {

// The square corner velocity of a definition without Q (mm/s).
constexpr double kDefaultSqv = 5;

template <typename T>
std::optional<T> Parsed(const common::Result<T>& value, const char* key) {
  if (value) return *value;
  SERVER_LOGF("Failed to parse %s\n", key);
  return std::nullopt;
}

}  // namespace

ActionsSet M1109(const GCode& g, MrdqActionsLib* lib) {
  bool missing = false;
  for (const char* key : {"S", "V", "A", "P"}) {
    if (g.Param(key) != nullptr) continue;
    SERVER_LOGF("Failed to get %s\n", key);
    missing = true;
  }
  if (missing) return {};
  const auto type = Parsed(ParseDecimalInt(*g.Param("S"), 64), "S");
  const auto velocity = Parsed(ParseFiniteFloat(*g.Param("V")), "V");
  const auto acceleration = Parsed(ParseFiniteFloat(*g.Param("A")), "A");
  const auto profile = Parsed(ParseDecimalInt(*g.Param("P"), 64), "P");
  if (!type || !velocity || !acceleration || !profile) return {};
  double sqv = kDefaultSqv;
  if (const std::string* q = g.Param("Q")) sqv = ParseFiniteFloat(*q).value_or(kDefaultSqv);
  const MrdqLine line{*type, *profile, *velocity, *acceleration, sqv};
  if (const common::Status valid = ValidateLine(line); !valid) {
    SERVER_LOGF("M1109: %v\n", valid.error());
    return {};
  }
  return {[lib, line] {
    (void)lib->LineMap.SetLine(line);
    return common::Ok();
  }};
}

ActionsSet M1105(const GCode& g, MrdqActionsLib* lib) {
  const std::string* s = g.Param("S");
  if (s == nullptr) {
    SERVER_LOGF("Failed to get S\n");
    return {};
  }
  const auto type = Parsed(ParseDecimalInt(*s, 64), "S");
  if (!type) return {};
  return {[lib, type = *type] {
            lib->LineMap.SetCurrentLineType(type);
            const MrdqLine& line = lib->LineMap.CurrentLine();
            gcode_handling::ActionsLib& plain = *lib->Lib();
            (void)plain.LimitAcceleration(line.BaseAcceleration)();
            (void)plain.LimitSquareCornerVelocity(line.Sqv)();
            return common::Ok();
          },
          lib->UpdateModelFan()};
}

}  // namespace varnod::modules::gcode_handling::mrdq::commands
