// Z-tilt levelling of a bed carried by several Z steppers: four points are probed, the
// motion host's Z-tilt module turns their heights into stepper corrections, and the
// pass repeats until the heights spread by at most 0.06 mm or seven passes are done.
// Then the printer homes again and, when the user keeps a bed mesh, measures an
// adaptive one.
//
// The first point is the one Z was homed on, so a first pass takes its height as 0 and
// probes the other three; a repeated pass (its record carries "_cur_attempt") probes
// all four, re-basing Z on the first. Each pass is a fresh list built from the record's
// "_height" and "_cur_attempt", so the passes keep no state between them.
#include <algorithm>
#include <array>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::commands {
namespace {

inline constexpr common::ErrorKind kZTiltError{"z tilt"};

constexpr double kMaxSpread = 0.06;          // mm
constexpr std::int64_t kLastAttempt = 6;     // passes are numbered from 0
constexpr double kMinTravelHeight = 0.5;     // mm
constexpr double kDefaultTravelHeight = 5;   // mm
constexpr double kZFeedrate = 600;           // mm/min
constexpr double kXYFeedrate = 12000;        // mm/min
constexpr double kTravelAcceleration = 1000;  // mm/s²
constexpr double kProbeSpeed = 3;
constexpr int kProbeSamples = 2;

using Points = std::array<geometry::Point2D, 4>;
using Heights = std::shared_ptr<std::array<double, 4>>;

Points ProbePoints(const ActionsLib* lib) {
  geometry::Point2D first;
  if (!lib->Printer.Toolheads.empty()) {
    if (const hwdata::ZHomingMethodPtr m = lib->Printer.Toolheads.front()->GetZHomingMethod()) {
      first = {m->GetProbingPosition().X, m->GetProbingPosition().Y};
    }
  }
  return {first, geometry::Point2D{10, 350}, geometry::Point2D{350, 350}, geometry::Point2D{350, 10}};
}

GCodeAction Announce(ActionsLib* lib, int n, std::function<void(int)> on_probe) {
  return [lib, n, on_probe] {
    if (on_probe) on_probe(n + 1);
    if (lib->GCodePlayerControls) lib->GCodePlayerControls->SetStateText(common::Sprintf("Идет промер точки %d", n + 1));
    return common::Ok();
  };
}

GCodeAction createProbeAndStore(ActionsLib* lib, double height, geometry::Point2D point, bool first, Heights heights,
                                std::size_t index) {
  return [lib, height, point, first, heights, index]() -> common::Status {
    (void)lib->GoTo({{'Z', height}, {'F', kZFeedrate}})();
    (void)lib->LimitAcceleration(kTravelAcceleration)();
    (void)lib->GoTo({{'X', point.X}, {'Y', point.Y}, {'F', kXYFeedrate}})();
    (void)lib->AwaitMoveFinish()();
    RETURN_IF_ERROR(lib->Probe(0, kProbeSpeed, kProbeSamples)());
    (void)lib->AwaitMoveFinish()();
    if (lib->Printer.Toolheads.empty() || !lib->Printer.Toolheads.front()->GetZHomingMethod() || !lib->HWInteractionAPI) {
      return common::Fail(kZTiltError, "the first tool head has no probe to read");
    }
    const std::string section = lib->Printer.Toolheads.front()->GetZHomingMethod()->GetSectionName();
    const double probed = TRY(ActionsLib::GetLastResultQueryFromHwInfo(*lib->HWInteractionAPI, section));
    if (first) {
      // Z is based on this point, so its height is 0 by definition.
      (void)lib->SetToolPositionFromProbe(0, 0)();
      (*heights)[index] = 0;
    } else {
      (*heights)[index] = probed;
    }
    (void)lib->GoTo({{'Z', height}, {'F', kZFeedrate}})();
    return common::Ok();
  };
}

GCodeAction sendAdjust(Points points, Heights heights, ZTiltAdjustCallbacks callbacks, ActionsLib* lib,
                       std::int64_t attempt, GCode record) {
  return [points, heights, callbacks, lib, attempt, record]() -> common::Status {
    std::vector<std::vector<double>> positions;
    for (std::size_t i = 0; i < points.size(); ++i) positions.push_back({points[i].X, points[i].Y, (*heights)[i]});
    const auto [low, high] = std::minmax_element(heights->begin(), heights->end());
    const double spread = *high - *low;
    SERVER_LOGF("ztilt delta: %v", spread);
    if (callbacks.OnMeasured) callbacks.OnMeasured(spread);

    if (spread > kMaxSpread) {
      if (auto sent = lib->SendPayload(zeltoconn::PayloadZTiltFinalize(positions)); !sent) {
        return common::Fail(common::Errorf(kZTiltError, "unable to finalize ztilt: %s", sent.error().Message()));
      }
      (void)lib->AwaitMoveFinish()();
      if (attempt < kLastAttempt) {
        (void)lib->LimitAcceleration(kTravelAcceleration)();
        (void)lib->GoTo({{'X', points[0].X}, {'Y', points[0].Y}, {'F', kXYFeedrate}})();
        GCode next{record.Command, GCodeParams{}, {}};
        next.Params->Set("_height", common::Sprintf("%v", std::max(kMinTravelHeight, spread)));
        next.Params->Set("_cur_attempt", common::Sprintf("%v", attempt + 1));
        return common::Fail(PlayMore(ZTiltAdjustWithCallbacks(next, lib, callbacks)));
      }
      SERVER_LOGF("unable to perform ztilt, continue regardless");
    }
    if (callbacks.SkipFinalize) return common::Ok();
    return common::Fail(PlayMore(ztilt_finalize(lib)));
  };
}

}  // namespace

ActionsSet ZTiltAdjustWithCallbacks(const GCode& g, ActionsLib* lib, ZTiltAdjustCallbacks callbacks) {
  double height = kDefaultTravelHeight;
  if (const std::string* text = g.Param("_height")) height = ParseFloat(*text).value_or(kDefaultTravelHeight);
  std::int64_t attempt = 0;
  const std::string* attempt_text = g.Param("_cur_attempt");
  if (attempt_text != nullptr) attempt = ParseDecimalInt(*attempt_text, 64).value_or(0);

  const Points points = ProbePoints(lib);
  auto heights = std::make_shared<std::array<double, 4>>();
  ActionsSet list = {lib->SetBusy(true), lib->SetExplanation("Выравнивание платформы")};
  for (std::size_t n = 0; n < points.size(); ++n) {
    if (n == 0 && attempt_text == nullptr) continue;
    list.push_back(Announce(lib, static_cast<int>(n), callbacks.OnProbe));
    list.push_back(createProbeAndStore(lib, height, points[n], n == 0, heights, n));
  }
  list.push_back(sendAdjust(points, heights, callbacks, lib, attempt, g));
  // Closing: a list cut during the probing still clears the busy state it set.
  list.push_back(Closing(lib->ClearState()));
  return list;
}

ActionsSet ztilt_finalize(ActionsLib* lib) {
  GCode record{"G28", GCodeParams{}, {}};
  record.Params->Set("_attempt", "");
  // The re-homing and the mesh go to the player of the levelling: a pause meets them
  // between two steps and the rest follows the resume, a cancel ends them there (no
  // mesh after a cut homing), and a player that cuts the list finds the homing's
  // closing actions, the switch-off of the nozzles it warmed among them.
  ActionsSet list = GenericHoming(record, lib);
  list.push_back([lib]() -> common::Status {
    const bool mesh = lib->Storage != nullptr && lib->Storage->GetAutolevelingBeforePrintState().value_or(false) &&
                      lib->Storage->GetMapIsUsedState();
    if (!mesh) return common::Ok();
    services::IGCodePlayerControls* controls = lib->GCodePlayerControls.get();
    if (controls != nullptr) {
      controls->SetBusy(true);
      controls->SetStateText("Построение карты стола");
    }
    RETURN_IF_ERROR(lib->BedMeshCreate()());
    if (controls != nullptr) controls->ClearState();
    return common::Ok();
  });
  return list;
}

}  // namespace varnod::modules::gcode_handling::commands
