// The eddy-current probe, the section "probe_eddy_current NAME": an LDC1612 whose
// frequency the height table turns into a distance to the bed. It is the printer's
// "probe" (PROBE, PROBE_ACCURACY, homing through "probe:z_virtual_endstop", bed
// meshing), choosing by METHOD between the triggered descend (the default), the scans
// and the tap; it offers the height calibration and the Z offset fold-in, and takes the
// temperature probe's drift compensation.
//
// Everything runs on the reactor.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/ldc1612/ldc1612.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_command.h"
#include "motionhost/internal/extras/probe_eddy_current/calibration.h"
#include "motionhost/internal/extras/probe_eddy_current/sessions.h"
#include "motionhost/internal/extras/probe_eddy_current/tap.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"

namespace zelto::extras::probe_eddy_current {

// One measuring window of the height calibration.
struct CalTime {
  double start = 0, end = 0, z = 0;
};
// The mean frequency of a height, the median absolute deviation from it, the count.
struct FreqStats {
  double freq = 0, mad = 0;
  int count = 0;
};
struct CalPoint {
  double pos = 0, freq = 0, mad_hz = 0, mad_mm = 0;
};

// Heights with no frequency are dropped.
std::map<double, FreqStats> CalcFreqs(const std::map<double, std::vector<double>>& meas);
// The accepted points, ascending; the console lines of the check go to `respond`.
std::vector<CalPoint> ValidateCalibrationData(const std::map<double, FreqStats>& data,
                                              const std::function<void(const std::string&)>& respond);
// Sorts the kept messages' samples into the windows (one forward-moving index).
std::map<double, std::vector<double>> SortIntoWindows(const std::vector<std::vector<EddySample>>& messages,
                                                      const std::vector<CalTime>& times);

class PrinterEddyProbe;

// The height table near the bed (heights up to 0.75 mm) as frequency = f + s·z + q·z²;
// none with fewer than two entries or a singular fit.
std::optional<std::array<double, 3>> AnalyzeMainCalibration(const EddyCalibration& calibration);

// PROBE_EDDY_CURRENT_TAP_CALIBRATE: a tap_threshold found by guessing from the height
// table, refining from a successful tap and verifying over five taps.
class EddyTapCalibration {
 public:
  static common::Result<std::unique_ptr<EddyTapCalibration>> New(const configfile::ConfigWrapper& config,
                                                                 std::shared_ptr<EddyCalibration> calibration,
                                                                 std::shared_ptr<EddyTap> tap);
  common::Status CmdTapCalibrate(gcode::GCodeCommand& gcmd);
  std::optional<double> RefinedThreshold() const { return refine_threshold_; }

 private:
  EddyTapCalibration() = default;
  common::Result<ProbeResult> TryTap(gcode::GCodeCommand& gcmd, double threshold, int samples);
  std::string Report() const;

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  std::string name_;
  std::shared_ptr<EddyCalibration> calibration_;
  std::shared_ptr<EddyTap> eddy_tap_;
  std::optional<double> refine_threshold_;
};

// PROBE_EDDY_CURRENT_CALIBRATE and Z_OFFSET_APPLY_PROBE.
class EddyCalibrationTool {
 public:
  static common::Result<std::unique_ptr<EddyCalibrationTool>> New(const configfile::ConfigWrapper& config,
                                                                  std::shared_ptr<EddyCalibration> calibration);
  common::Status CmdCalibrate(gcode::GCodeCommand& gcmd);
  common::Status CmdZOffsetApplyProbe(gcode::GCodeCommand& gcmd);
  // Stages the pairs as "calibrate".
  void SaveCalibration(std::vector<CalibrationPair> pairs);

 private:
  EddyCalibrationTool() = default;
  common::Status PostManualProbe(const manual_probe::ProbeResult& kin_pos);
  common::Result<std::map<double, std::vector<double>>> DoCalibrationMoves(double move_speed);

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  std::string name_;
  std::shared_ptr<EddyCalibration> calibration_;
  double probe_speed_ = 5;
};

class PrinterEddyProbe final : public configfile::PrinterObject,
                               public configfile::StatusProvider,
                               public probe::Probe,
                               public StreamOwner,
                               public std::enable_shared_from_this<PrinterEddyProbe> {
 public:
  static common::Result<std::shared_ptr<PrinterEddyProbe>> New(const configfile::ConfigWrapper& config);

  std::array<double, 3> GetOffsets(gcode::GCodeCommand* gcmd) override;
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) override {
    return param_helper_->GetProbeParams(gcmd);
  }
  common::Result<probe::ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd) override;
  value::Value GetStatus(double eventtime) override { return cmd_helper_->GetStatus(eventtime); }
  common::Status AddClient(bulk_sensor::ClientCallback cb) override { return sensor_->AddClient(std::move(cb)); }
  void RegisterDriftCompensation(std::shared_ptr<DriftCompensation> comp) {
    calibration_->RegisterDriftCompensation(std::move(comp));
  }

  EddyCalibration& Calibration() { return *calibration_; }
  ldc1612::LDC1612& Sensor() { return *sensor_; }
  EddyTap& Tap() { return *eddy_tap_; }

 private:
  PrinterEddyProbe() = default;

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<EddyCalibration> calibration_;
  std::unique_ptr<EddyCalibrationTool> cal_tool_;
  std::shared_ptr<ldc1612::LDC1612> sensor_;
  std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger_;
  std::array<double, 3> offsets_{};
  std::shared_ptr<EddyParameterHelper> param_helper_;
  std::shared_ptr<EddyDescend> eddy_descend_;
  std::shared_ptr<EddyTap> eddy_tap_;
  std::shared_ptr<EddyScanningProbe> eddy_scan_;
  std::shared_ptr<probe::SampleAveragingHelper> descend_sess_, tap_sess_;
  std::unique_ptr<EddyTapCalibration> tap_cal_;
  std::unique_ptr<probe::ProbeCommandHelper> cmd_helper_;
};

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
// Registers the module "probe_eddy_current".
void Register();

}  // namespace zelto::extras::probe_eddy_current
