// The probe calibration: a load-cell probe gets its trigger force and the force
// deviation limit of the playback's model-surface watch from how much the cell reads
// while the head shakes itself along Y next to the first tool's cleaner, compared with
// how much it reads at rest. A plain probe needs nothing.
//
// The whole calibration runs inside one action, on the task that owns the G-code
// queue, so no job line reaches the motion host while the samples are recorded. The
// sample collection is ended on every way out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/load_cell_samples.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/cleaner_positions.h"
#include "server/modules/logger/models/event_code.h"

namespace varnod::modules::gcode_handling {
namespace {

using namespace std::chrono_literals;

inline constexpr common::ErrorKind kCalibrationError{"probe calibration"};

constexpr int kShakes = 20;
constexpr double kShakeFeedrate = 3000;  // mm/min
constexpr double kWipeFeedrate = 1800;   // mm/min
// Almost pure acceleration and deceleration on the 5 mm strokes.
constexpr double kShakeCruiseRatio = 0.01;
constexpr double kMaxTriggerForce = 125;       // g
constexpr double kDeviationPerGram = 8;
constexpr double kMaxSurfaceDeviation = 400;   // g
// The two turning points lie this far in +Y from tool 0's cleaner.
constexpr double kEdgeA = 25;
constexpr double kEdgeB = 20;

// Level error, number 16, component origin 3, specification 2.
std::uint32_t CalibrationFailedCode() {
  return logger::EventCode{logger::LogLevel::kError, 16, logger::kOriginModule, 2}.Pack();
}

common::Json CollectionRequest(const char* what, const std::string& load_cell) {
  return common::Json{{"method", common::Sprintf("load_cell/%s_sample_collection", what)},
                      {"params", {{"load_cell", load_cell}}}};
}

void FromJson(const common::Json& j, LoadCellCollectionSample& s) {
  using common::json_detail::ReadMember;
  ReadMember(j, "timestamp", s.Timestamp);
  ReadMember(j, "value", s.Value);
  ReadMember(j, "toolhead_position", s.ToolheadPosition);
}

// Ends the load cell's collection if it still runs when the calibration leaves.
class CollectionGuard {
 public:
  CollectionGuard(ActionsLib* lib, std::string load_cell, bool log)
      : lib_(lib), loadCell_(std::move(load_cell)), log_(log) {}
  // Lets nothing out: a procedure's queue raises a line it could not send, and this end
  // runs on the way out of a failure as well, where a second exception would end the
  // process. Ending a collection that is already lost is worth a try, no more.
  ~CollectionGuard() {
    try {
      if (running_) (void)lib_->SendPayload(CollectionRequest("end", loadCell_));
    } catch (const std::exception& e) {
      SERVER_LOGF("cannot end load cell sample collection: %s", std::string(e.what()));
    }
    if (log_) SERVER_LOGF("lc calibration finished");
  }
  CollectionGuard(const CollectionGuard&) = delete;
  CollectionGuard& operator=(const CollectionGuard&) = delete;

  void Started() { running_ = true; }
  // Ends the collection: the samples in the reply's "result".
  common::Result<std::vector<LoadCellCollectionSample>> End() {
    auto reply = lib_->SendPayload(CollectionRequest("end", loadCell_));
    if (!reply) return common::Fail(common::Errorf(kCalibrationError, "cannot end load cell sample collection: %w", reply.error()));
    running_ = false;
    SERVER_LOGF("%s", reply->dump());
    const auto result = reply->find("result");
    auto samples = DecodeLoadCellSamples(result != reply->end() ? *result : common::Json());
    if (!samples) return common::Fail(common::Errorf(kCalibrationError, "cannot decode load cell samples: %w", samples.error()));
    return samples;
  }

 private:
  ActionsLib* lib_;
  std::string loadCell_;
  bool log_;
  bool running_ = false;
};

// The spread of the cell's readings at rest over one second.
common::Result<double> measureNoise(ActionsLib& lib, const hwdata::LoadCell& method) {
  CollectionGuard collection(&lib, method.GetName(), false);
  if (auto started = lib.SendPayload(CollectionRequest("start", method.GetName())); !started) {
    return common::Fail(
        common::Errorf(kCalibrationError, "cannot start load cell noise sample collection: %w", started.error()));
  }
  collection.Started();
  lib.Clock->SleepFor(1s);
  const std::vector<LoadCellCollectionSample> samples = TRY(collection.End());
  if (samples.empty()) return common::Fail(kCalibrationError, "load cell noise sample collection returned no samples");
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (const LoadCellCollectionSample& s : samples) {
    if (!std::isfinite(s.Value)) continue;
    low = std::min(low, s.Value);
    high = std::max(high, s.Value);
  }
  if (low > high) return common::Fail(kCalibrationError, "load cell noise sample collection returned no finite values");
  return high - low;
}

}  // namespace

common::Result<std::vector<LoadCellCollectionSample>> DecodeLoadCellSamples(const common::Json& result) {
  if (!result.is_array()) return common::Fail(kCalibrationError, "the samples are not a list");
  std::vector<LoadCellCollectionSample> out;
  out.reserve(result.size());
  try {
    for (const common::Json& j : result) {
      if (!j.is_object()) return common::Fail(kCalibrationError, "a sample is not an object");
      FromJson(j, out.emplace_back());
    }
  } catch (const std::exception& e) {
    return common::Fail(common::Error(kCalibrationError, e.what()));
  }
  return out;
}

std::vector<LoadCellCollectionSample> samplesClosestToJerkingEdges(const std::vector<LoadCellCollectionSample>& samples,
                                                                   double ax, double ay, double bx, double by) {
  std::vector<LoadCellCollectionSample> out;
  const LoadCellCollectionSample* kept = nullptr;
  bool kept_at_a = false;
  double kept_distance = 0;
  for (const LoadCellCollectionSample& s : samples) {
    if (s.ToolheadPosition.size() < 2) continue;
    const double x = s.ToolheadPosition[0], y = s.ToolheadPosition[1];
    const double da = (y - ay) * (y - ay) + (x - ax) * (x - ax);
    const double db = (y - by) * (y - by) + (x - bx) * (x - bx);
    const bool at_a = da <= db;
    const double distance = std::min(da, db);
    if (kept != nullptr && at_a != kept_at_a) {
      out.push_back(*kept);
      kept = nullptr;
    }
    if (kept == nullptr || distance < kept_distance) {
      kept = &s;
      kept_at_a = at_a;
      kept_distance = distance;
    }
  }
  if (kept != nullptr) out.push_back(*kept);
  return out;
}

GCodeAction ActionsLib::CalibrateProbe(int toolhead) {
  if (TimeCalculator) return [] { return common::Ok(); };
  return [this, toolhead]() -> common::Status {
    if (toolhead < 0 || static_cast<std::size_t>(toolhead) >= Printer.Toolheads.size()) return common::Ok();
    const hwdata::ZHomingMethodPtr method = Printer.Toolheads[static_cast<std::size_t>(toolhead)]->GetZHomingMethod();
    const auto* load_cell = dynamic_cast<const hwdata::LoadCell*>(method.get());
    if (load_cell == nullptr) {
      SERVER_LOGF("doesn't require calibration");
      return common::Ok();
    }
    common::Status calibrated = calibrateLoadCell(*load_cell);
    if (calibrated) return calibrated;
    const common::Error& err = calibrated.error();
    common::Status logged = CalibrationEvents ? CalibrationEvents->AddEvent(CalibrationFailedCode(), err.Message())
                                              : common::Status(common::Fail(kCalibrationError, "no event log"));
    if (!logged) {
      SERVER_LOGF("failed to log load cell calibration error: %v", logged.error());
      return calibrated;
    }
    // The user has been told: the layers above do not report it again.
    return common::Fail(requests::MakeNotifiedError(err));
  };
}

common::Status ActionsLib::calibrateLoadCell(const hwdata::LoadCell& method) {
  const std::string name = method.GetName();
  (void)ToolChange(0, nullptr)();
  const auto [cleaner, index] = Printer.GetCleanerForTool(0);
  if (!cleaner) {
    return common::Fail(kCalibrationError, "can't find a cleaner for tool 0 in order to calibrate zhomingmethod");
  }
  const geometry::Point2D a = cleaner->Position.Add({0, kEdgeA});
  const geometry::Point2D b = cleaner->Position.Add({0, kEdgeB});
  (void)GoTo({{'X', a.X}, {'Y', a.Y}, {'F', kShakeFeedrate}})();
  SendUnchecked("DRAV_WAIT_MOVES");

  CollectionGuard collection(this, name, true);
  if (auto started = SendPayload(CollectionRequest("start", name)); !started) {
    return common::Fail(common::Errorf(kCalibrationError, "cannot start load cell sample collection: %w", started.error()));
  }
  collection.Started();
  // From here to the speed mode's return nothing fails, so the cruise ratio is always
  // put back.
  (void)LimitCruise(kShakeCruiseRatio)();
  for (int i = 0; i < kShakes; ++i) {
    (void)GoTo({{'X', a.X}, {'Y', a.Y}, {'F', kShakeFeedrate}})();
    (void)GoTo({{'X', b.X}, {'Y', b.Y}, {'F', kShakeFeedrate}})();
  }
  SendUnchecked("DRAV_WAIT_MOVES");
  if (GCodeQueue) GCodeQueue->Sleep(200ms);
  (void)SetRequestedSpeedMode()();
  SendUnchecked("DRAV_WAIT_MOVES");

  const std::vector<LoadCellCollectionSample> samples = TRY(collection.End());
  const std::vector<LoadCellCollectionSample> edges = samplesClosestToJerkingEdges(samples, a.X, a.Y, b.X, b.Y);
  if (edges.size() < 2) return common::Fail(kCalibrationError, "not enough load cell samples jerking edges");
  double edge_high = -std::numeric_limits<double>::infinity();
  for (const LoadCellCollectionSample& s : edges) edge_high = std::max(edge_high, s.Value);
  double low = std::numeric_limits<double>::infinity();
  for (const LoadCellCollectionSample& s : samples) low = std::min(low, s.Value);
  const double span = edge_high - low;
  SERVER_LOGF("new value: %v", span);

  const double noise = TRY(measureNoise(*this, method));
  if (noise >= span) {
    SERVER_LOGF("[lc_calib] invalid calibration values");
    return common::Fail(kCalibrationError, "калибровочные значения тензодатчика не превышают амплитуду шума");
  }
  SERVER_LOGF("noise value: %v", noise);

  const double trigger = std::min(kMaxTriggerForce, span);
  (void)SetTriggerValue(name, static_cast<int>(trigger))();
  if (Storage != nullptr) {
    const double deviation = std::min(kDeviationPerGram * trigger, kMaxSurfaceDeviation);
    if (auto saved = Storage->SetModelSurfaceDeviation(name, deviation); !saved) {
      return common::Fail(common::Errorf(kCalibrationError, "cannot save model surface deviation: %w", saved.error()));
    }
  }

  // One wipe over the cleaner after the shaking.
  if (const auto at = GetCleanerAbsPositionForTool(Storage, Printer, 0)) {
    for (const geometry::Point2D& p : GetCleanerPathPos(*at)) (void)GoTo({{'X', p.X}, {'Y', p.Y}, {'F', kWipeFeedrate}})();
  }
  (void)SetRequestedSpeedMode()();
  return common::Ok();
}

}  // namespace varnod::modules::gcode_handling
