// The part-cooling fan, firmware retraction, the purge at the nozzle cleaner, the layer
// records, the acceleration of the current line type and pressure advance, each from
// the current tool's material.
//
// The part fan is off below layer 1; bridges get the material's bridge fan on every
// layer; a material that cools outer walls only has the fan off on every other line
// type. Retraction and unretraction move by the material's lengths and then set the
// extruder back to the slicer's coordinate scaled by the material's flow, so the job's
// E stays what the slicer computed whatever the lengths were.
#include <algorithm>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

inline constexpr common::ErrorKind kMaterialError{"material"};
constexpr char kUnableToGetMaterial[] = "unable to get material";
// Every purge runs at 2 mm/s (mm/min).
constexpr double kPurgeFeedrate = 120;

common::Error NoMaterial() { return common::Error(kMaterialError, kUnableToGetMaterial); }

}  // namespace

// ---- part fan -----------------------------------------------------------------------

bool MrdqActionsLib::fanHandleBridge() {
  const auto& material = CurrentMaterial();
  if (!material || !LineMap.IsBridge()) return false;
  return ActionsLib->SetFan("fan", (*material)->BridgeFanPrc / 100);
}

bool MrdqActionsLib::fanOmitByOuterWallCheck() {
  const auto& material = CurrentMaterial();
  if (!material || !(*material)->FanOuterOnly || LineMap.IsOuterWall()) return false;
  ActionsLib->SendUnchecked("M106 S0");
  return true;
}

GCodeAction MrdqActionsLib::UpdateModelFan() {
  return [this]() -> common::Status {
    const std::int64_t layer = CurrentLayer();
    if (fanHandleBridge() || fanOmitByOuterWallCheck()) return common::Ok();
    if (layer < 1) {
      ActionsLib->SendUnchecked("M106 S0");
      return common::Ok();
    }
    const auto& material = CurrentMaterial();
    if (!material) {
      SERVER_LOGF("%s %v", kUnableToGetMaterial, material.error());
      return common::Fail(NoMaterial());
    }
    const double power = std::clamp(2.55 * (*material)->FanModelCoolingPrc, 0.0, 255.0);
    if (auto sent = ActionsLib->Send(common::Sprintf("M106 S%f", power)); !sent) SERVER_LOGF("m106 exec fail %v", sent.error());
    return common::Ok();
  };
}

// ---- retraction ---------------------------------------------------------------------

GCodeAction MrdqActionsLib::RetractionMove(std::optional<double> job_e, double extra, bool unretract) {
  return [this, job_e, extra, unretract]() -> common::Status {
    const auto& material = CurrentMaterial();
    if (!material) return common::Fail(NoMaterial());
    const MaterialProfile& p = **material;
    const double length = unretract ? p.UnretractionLength + extra : -p.RetractionLength;
    const PositionTracker& t = ActionsLib->PositionTracker;
    const double before = t.GetAxisPosition('E');
    const double target = t.IsRelative('E') ? length : before + length;
    (void)ActionsLib->GoTo({{'E', target}, {'F', p.RetractionSpeed * 60.0}})();
    (void)ActionsLib->ResetETo(job_e ? *job_e * p.FlowMultiplier / 100 : before)();
    return common::Ok();
  };
}

GCodeAction MrdqActionsLib::Retract(double e) { return RetractionMove(e, 0, false); }
GCodeAction MrdqActionsLib::Unretract(double e, double extra) { return RetractionMove(e, extra, true); }
GCodeAction MrdqActionsLib::RetractInPlace() { return RetractionMove(std::nullopt, 0, false); }
GCodeAction MrdqActionsLib::UnretractInPlace() { return RetractionMove(std::nullopt, 0, true); }

// ---- purge --------------------------------------------------------------------------

bool MrdqActionsLib::MrdqNeeedsToolPurge(int tool) const {
  if (ActionsLib->Storage != nullptr) {
    const auto fast = ActionsLib->Storage->GetFastSwitchState();
    if (fast && !*fast) return true;  // without fast switching every change purges
  }
  return tool < 0 || tool > 255 || !IsPurged(static_cast<std::uint8_t>(tool));
}

GCodeAction MrdqActionsLib::PurgeAction(bool force) {
  return [this, force]() -> common::Status {
    const std::int64_t tool = CurrentTool();
    const bool known = tool >= 0 && tool <= 255;
    if (!force) {
      if (!MrdqNeeedsToolPurge(static_cast<int>(tool))) return common::Ok();
      // A tool that needed its purge counts as purged even when its material is missing.
      if (known) MarkPurged(static_cast<std::uint8_t>(tool));
    }
    const auto& material = CurrentMaterial();
    if (!material) return common::Fail(material.error());
    if (force && known) MarkPurged(static_cast<std::uint8_t>(tool));
    return ActionsLib->PushThroughCleaner((*material)->FilamentPushOnClearLength, kPurgeFeedrate)();
  };
}

GCodeAction MrdqActionsLib::MrdqPushThroughCleaner() { return PurgeAction(false); }
GCodeAction MrdqActionsLib::ForcePushThroughCleaner() { return PurgeAction(true); }

double MrdqActionsLib::GetPushThroughCleanerTime() {
  const auto& material = CurrentMaterial();
  if (!material) return 0;
  return (*material)->FilamentPushOnClearLength / (kPurgeFeedrate / 60);
}

// ---- layers, accelerations, pressure advance ------------------------------------------

GCodeAction MrdqActionsLib::StartLayer(std::int64_t layer) {
  return [this, layer] {
    LayerTimeManager.StartLayer(layer);
    return common::Ok();
  };
}

GCodeAction MrdqActionsLib::EndLayer(std::int64_t layer) {
  return [this, layer] {
    LayerTimeManager.EndLayer(layer);
    return common::Ok();
  };
}

GCodeAction MrdqActionsLib::ReloadCurrentAcceleration() {
  return [this] {
    LineMap.SetSpeedMode(Inputs().speed_mode.value_or(1), ActionsLib->Printer);
    return ActionsLib->LimitAcceleration(LineMap.CurrentLine().BaseAcceleration)();
  };
}

GCodeAction MrdqActionsLib::UpdatePA() {
  return [this]() -> common::Status {
    const auto& material = CurrentMaterial();
    if (!material) {
      SERVER_LOGF("%s %v", kUnableToGetMaterial, material.error());
      return common::Ok();
    }
    if ((*material)->PressureAdvance == 0) return common::Ok();
    return ActionsLib->SetPressureAdvance((*material)->PressureAdvance)();
  };
}

}  // namespace varnod::modules::gcode_handling::mrdq
