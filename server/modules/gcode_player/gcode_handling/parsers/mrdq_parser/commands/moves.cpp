// Moves, firmware retraction and the Z lift of the slicer dialect.
//
// Travel runs at the user's travel speed whatever the job says; an extruding or
// printing move runs at the user's speed for the current line type, scaled by the
// ratio the slicer's feed rate has to the type's base velocity, and extrudes by the
// material's flow. G10 and G11 with E retract and unretract by the material's lengths;
// with Z alone they lift the nozzle by the material's Z hop and bring it back to the
// height the job gives, with the stored Z offsets applied.
#include <atomic>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::mrdq::commands {
namespace {

inline constexpr common::ErrorKind kMaterialError{"material"};
// The feed rate of a Z lift or its return when the line gives none (mm/min).
constexpr double kZHopFeedrate = 600;

std::optional<double> FiniteParam(const GCode& g, std::string_view key) {
  const std::string* text = g.Param(key);
  if (text == nullptr) return std::nullopt;
  const auto value = ParseFiniteFloat(*text);
  if (!value) return std::nullopt;
  return *value;
}

double ZHopFeedrate(const GCode& g) { return FiniteParam(g, "F").value_or(kZHopFeedrate); }

// The stored global Z offset and the current tool's.
double StoredZOffset(MrdqActionsLib* lib) {
  const storage::Storage* store = lib->Lib()->Storage;
  if (store == nullptr) return 0;
  return store->GetZOffset() + store->GetToolZOffset(static_cast<int>(lib->CurrentTool()));
}

// A height the dialect computes itself goes out as an absolute move, also while the job
// moves in relative coordinates; the motion host's mode is the job's again after it.
void SendAbsoluteZ(gcode_handling::ActionsLib& plain, double z, double feedrate) {
  const bool relative = plain.PositionTracker.IsRelative('Z');
  if (relative && !plain.Send("G90")) return;
  plain.SendUnchecked(common::Sprintf("G0 Z%f F%f", z, feedrate));
  if (relative) plain.SendUnchecked("G91");
}

ActionsSet ZHop(const GCode& g, MrdqActionsLib* lib) {
  return {[lib, feedrate = ZHopFeedrate(g)]() -> common::Status {
    const auto& material = lib->CurrentMaterial();
    if (!material) return common::Fail(kMaterialError, "unable to get material");
    gcode_handling::ActionsLib& plain = *lib->Lib();
    const double hop = (*material)->ZHopMm;
    // Judged before the move: the motion host refuses a hop beyond the top of the print
    // volume, and the nozzle stays where it was.
    const bool fits = plain.LiftFits(hop - plain.HeldLift);
    SendAbsoluteZ(plain, plain.PositionTracker.GetAxisPosition('Z') + StoredZOffset(lib) + hop,
                  lib->RecalculateFeedrateForCurrentLineType(feedrate));
    // The hop stays until its lowering: a pause on the travel comes back to it.
    if (fits) plain.HeldLift = hop;
    return common::Ok();
  }};
}

ActionsSet UnZHop(const GCode& g, MrdqActionsLib* lib) {
  const std::optional<double> z = FiniteParam(g, "Z");
  if (!z) return {};
  return {[lib, z = *z, feedrate = ZHopFeedrate(g)] {
    gcode_handling::ActionsLib& plain = *lib->Lib();
    SendAbsoluteZ(plain, StoredZOffset(lib) + z, lib->RecalculateFeedrateForCurrentLineType(feedrate));
    // The job's height the lowering names, in whatever mode the job is.
    plain.PositionTracker.SetAxisPosition('Z', z);
    plain.HeldLift = 0;
    return common::Ok();
  }};
}

}  // namespace

ActionsSet G0(const GCode& g, MrdqActionsLib* lib) {
  return {[lib, record = g]() mutable {
    record.Motion.Set('F', lib->GetTravelFeedrate());
    return lib->Lib()->PlayMovement(record, "G0");
  }};
}

ActionsSet G1(const GCode& g, MrdqActionsLib* lib) {
  return {[lib, record = g]() mutable {
    MotionParams& m = record.Motion;
    m.Set('F', m.HasF ? lib->RecalculateFeedrateForCurrentLineType(m.F) : lib->GetUserNominalFeedrate());
    if (m.HasE) {
      m.F = lib->ApplyFirstLayerSpeedLimit(m.F);
      m.E = lib->RecalculateExtrusionForCurrentProfile(m.E);
    }
    return lib->Lib()->PlayMovement(record, "G1");
  }};
}

ActionsSet G10(const GCode& g, MrdqActionsLib* lib) {
  if (g.Param("E") != nullptr) {
    const std::optional<double> e = FiniteParam(g, "E");
    if (!e) return {};
    return {lib->Retract(*e)};
  }
  if (g.Param("Z") != nullptr) return ZHop(g, lib);
  return {};
}

ActionsSet G11(const GCode& g, MrdqActionsLib* lib) {
  if (g.Param("E") != nullptr) {
    const std::optional<double> e = FiniteParam(g, "E");
    if (!e) return {};
    // The extra length of a tool change is used once, by the first unretraction after it.
    return {lib->Unretract(*e, lib->G11AdditionalLength.exchange(0))};
  }
  if (g.Param("Z") != nullptr) return UnZHop(g, lib);
  return {};
}

}  // namespace varnod::modules::gcode_handling::mrdq::commands
