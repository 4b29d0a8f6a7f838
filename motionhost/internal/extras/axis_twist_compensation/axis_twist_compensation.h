// The "axis_twist_compensation" module: corrects probe readings whose error varies along
// X (a twisted X axis) or along Y. Every probe result is corrected by the compensation
// interpolated at its X and Y before any levelling tool sees it. The calibration wizard
// measures, at evenly spaced points along one axis, the difference between the height
// the probe reports and the height at which the nozzle, lowered by hand, touches the bed.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::axis_twist_compensation {

// The compensation at `c` over values spread evenly from `start` to `end`; beyond the
// range the first or last segment goes on. One value, or a missing range, applies that
// value everywhere.
double InterpolatedZCompensation(double c, const std::vector<double>& values, std::optional<double> start,
                                 std::optional<double> end);

class AxisTwistCompensation final : public configfile::PrinterObject,
                                    public std::enable_shared_from_this<AxisTwistCompensation> {
 public:
  static common::Result<std::shared_ptr<AxisTwistCompensation>> New(const configfile::ConfigWrapper& config);

  // The correction of a probe result: the sum of both axes' compensations.
  double Offset(double x, double y) const;
  void HandleUpdateResults(std::span<const value::Value> args);
  common::Status CmdCalibrate(gcode::GCodeCommand& gcmd);
  const std::vector<double>& ZCompensations() const { return axes_[0].compensations; }
  const std::vector<double>& ZYCompensations() const { return axes_[1].compensations; }

 private:
  // The compensation along one axis, and the nozzle line its wizard measures on.
  struct AxisCompensation {
    char letter;                                    // 'x' or 'y'
    char across;                                    // the other axis' letter
    const char* list_option;                        // "z_compensations" or "zy_compensations"
    std::optional<double> calibrate_start, calibrate_end, calibrate_across;
    std::vector<double> compensations;
    std::optional<double> start, end;               // the range of the compensations
  };
  AxisTwistCompensation() = default;
  common::Status HandleConnect();
  common::Status MeasurePoint();
  void ManualProbeDone(const std::optional<manual_probe::ProbeResult>& result);
  common::Status FinalizeCalibration();
  common::Status MoveTo(std::optional<double> x, std::optional<double> y, std::optional<double> z);

  configfile::Printer* printer_ = nullptr;
  std::string configname_;
  double speed_ = 50, horizontal_move_z_ = 5, lift_speed_ = 5;
  AxisCompensation axes_[2] = {{'x', 'y', "z_compensations", {}, {}, {}, {}, {}, {}},
                               {'y', 'x', "zy_compensations", {}, {}, {}, {}, {}, {}}};

  // The wizard.
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<probe::Probe> probe_;
  std::optional<gcode::GCodeCommand> gcmd_;
  std::vector<double> results_;
  std::size_t current_point_ = 0;
  AxisCompensation* axis_ = &axes_[0];
  double current_measured_z_ = 0;
  std::vector<std::pair<double, double>> probe_points_, nozzle_points_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "axis_twist_compensation".
void Register();

}  // namespace zelto::axis_twist_compensation
