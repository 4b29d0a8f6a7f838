// Walks a levelling tool over a list of XY points, probes each one (with the printer's
// probe, or by manual Z probing when there is none or the command asks for it) and
// hands the results to the tool, whose finalize callback decides whether the pass is
// done or must be repeated ("retry").
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/probe/probe.h"

namespace zelto::probe {

using ProbePoint = std::pair<double, double>;
// The tool's verdict on one pass: "retry" probes every point again.
using PointsFinalizeFn = std::function<common::Result<std::string>(const std::vector<ProbeResult>& results)>;

class ProbePointsHelper : public std::enable_shared_from_this<ProbePointsHelper> {
 public:
  static common::Result<std::shared_ptr<ProbePointsHelper>> New(const configfile::ConfigWrapper& config,
                                                                PointsFinalizeFn finalize,
                                                                std::optional<std::vector<ProbePoint>> default_points);

  std::vector<ProbePoint> GetProbePoints() const { return probe_points_; }
  void SetProbePoints(std::vector<ProbePoint> points) { probe_points_ = std::move(points); }
  common::Status MinimumPoints(std::size_t n) const;
  common::Status UpdateProbePoints(std::vector<ProbePoint> points, std::size_t n);
  void UseXYOffsets(bool use) { use_offsets_ = use; }
  double GetLiftSpeed() const { return lift_speed_; }
  double GetSpeed() const { return speed_; }

  common::Status StartProbe(gcode::GCodeCommand& gcmd);

 private:
  ProbePointsHelper() = default;
  common::Status RaiseTool(bool first);
  common::Status MoveNext(std::size_t i);
  common::Result<bool> InvokeCallback(const std::vector<ProbeResult>& results);
  common::Status ManualProbeStart();
  void ManualProbeFinalize(const std::optional<ProbeResult>& result);

  configfile::Printer* printer_ = nullptr;
  PointsFinalizeFn finalize_;
  std::vector<ProbePoint> probe_points_;
  std::string name_;
  gcode::GCodeDispatch* gcode_ = nullptr;
  double default_horizontal_move_z_ = 5.0;
  double speed_ = 50.0;
  double travel_speed_ = 50.0;
  bool use_offsets_ = false;
  double lift_speed_ = 50.0;
  std::array<double, 3> probe_offsets_{0, 0, 0};
  std::vector<ProbeResult> manual_results_;
  double horizontal_move_z_ = 5.0;
};

}  // namespace zelto::probe
