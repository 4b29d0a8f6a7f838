// The "delta_calibrate" module: calibrates a delta printer. It probes seven bed points
// (or the configured ones), turns every probe into a stable position (the carriage
// positions of the towers, which do not depend on the calibration) and searches by
// coordinate descent for the tower radius, angles, endstops and, with distances measured
// on a printed object (DELTA_ANALYZE), the arm lengths under which every point comes out
// at the height it was measured at. Results go to the saved configuration for
// SAVE_CONFIG; the running kinematics never change.
//
// The geometry comes from the kinematics' calibration object (DeltaCalibrationProvider).
// Everything runs on the reactor thread.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/probe/probe_points.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::delta_calibrate {

using Stable = std::array<double, 3>;
using Params = std::map<std::string, double>;

// The tool head as the calibration needs it: the steppers' commanded positions, the
// kinematic position of them, and the calibration object of its kinematics.
class DeltaToolHead {
 public:
  virtual ~DeltaToolHead() = default;
  virtual void FlushStepGeneration() = 0;
  virtual std::map<std::string, double> StepperPositions() = 0;
  virtual std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) = 0;
  // None for kinematics without one.
  virtual std::shared_ptr<kinematics::DeltaCalibration> GetCalibration() = 0;
};
// The object as that view: itself when it offers it, a view of the real tool head, else
// the configuration error "Internal error: toolhead object has wrong type".
common::Result<std::shared_ptr<DeltaToolHead>> AsDeltaToolHead(const configfile::ObjectPtr& obj);

struct HeightPosition {
  double zOffset = 0;
  Stable spos{};
};

struct DistanceMeasurement {
  double dist = 0;
  Stable spos1{}, spos2{};
};

using ErrorFunc = std::function<double(const Params& params)>;
// Each adjusted parameter in turn is tried one step up and one step down; a trial that
// lowers the error (strictly) stays and grows the step, else the step shrinks. Stops
// when the steps sum to 1e-5 or after 10000 passes.
Params CoordinateDescent(const std::vector<std::string>& names, const Params& params, const ErrorFunc& error);

class DeltaCalibrate final : public configfile::PrinterObject, public std::enable_shared_from_this<DeltaCalibrate> {
 public:
  static common::Result<std::shared_ptr<DeltaCalibrate>> New(const configfile::ConfigWrapper& config);

  common::Status CmdDeltaAnalyze(gcode::GCodeCommand& gcmd);
  const std::vector<HeightPosition>& LastProbePositions() const { return last_probe_positions_; }
  const std::vector<HeightPosition>& ManualHeights() const { return manual_heights_; }
  const std::vector<DistanceMeasurement>& LastDistances() const { return last_distances_; }

 private:
  DeltaCalibrate() = default;
  common::Result<std::shared_ptr<kinematics::DeltaCalibration>> LookupCalibration();
  common::Result<std::string> ProbeFinalize(const std::vector<manual_probe::ProbeResult>& results);
  common::Status CalculateParams(const std::vector<HeightPosition>& probes,
                                 const std::vector<DistanceMeasurement>& distances);
  common::Status SaveState(const std::vector<HeightPosition>& probes, const std::vector<DistanceMeasurement>& distances,
                           const Params& params);
  common::Status AddManualHeight(double height);
  common::Status DoExtendedCalibration();
  common::Result<std::vector<DistanceMeasurement>> MeasurementsToDistances(kinematics::DeltaCalibration& cal);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<probe::ProbePointsHelper> probe_helper_;
  std::vector<HeightPosition> last_probe_positions_;
  std::vector<HeightPosition> manual_heights_;
  std::map<std::string, std::vector<double>> delta_analyze_entry_{{"SCALE", {1.0}}};
  std::vector<DistanceMeasurement> last_distances_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "delta_calibrate".
void Register();

}  // namespace zelto::delta_calibrate
