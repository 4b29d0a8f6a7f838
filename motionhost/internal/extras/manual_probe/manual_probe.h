// The probe result record every probe kind reports, and manual Z probing: the user
// finds the bed with the nozzle (TESTZ moves Z by bisection between the heights already
// tried, ACCEPT hands the nozzle's kinematic position to the caller), plus the object
// "manual_probe" with the session status and the Z endstop calibration commands.
//
// Everything runs on the reactor. A session lives across several G-code commands: the
// command that starts it returns at once, later TESTZ, ACCEPT, NEXT and ABORT act on it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/value/value.h"

namespace zelto::manual_probe {

// One measurement, in mm: the bed point, the height at which the nozzle touches the
// bed there, and the tool-head position it was taken at.
struct ProbeResult final : public homing::ProbeResult {
  double BedX = 0, BedY = 0, BedZ = 0;
  double TestX = 0, TestY = 0, TestZ = 0;

  ProbeResult() = default;
  ProbeResult(double bx, double by, double bz, double tx, double ty, double tz)
      : BedX(bx), BedY(by), BedZ(bz), TestX(tx), TestY(ty), TestZ(tz) {}
  double GetBedX() const { return BedX; }
  double GetBedY() const { return BedY; }
  double GetBedZ() const override { return BedZ; }
  bool operator==(const ProbeResult& o) const {
    return BedX == o.BedX && BedY == o.BedY && BedZ == o.BedZ && TestX == o.TestX && TestY == o.TestY &&
           TestZ == o.TestZ;
  }
};

// The record of a tool-head position and the probe's offsets (missing members read 0).
ProbeResult CreateProbeResult(const std::vector<double>& test_pos, double x_offset, double y_offset, double z_offset);

// The section holding the Z endstop: [stepper_z], else the first "carriage ..." section
// whose axis is z; none when there is neither.
common::Result<std::optional<configfile::ConfigWrapper>> LookupZEndstopConfig(const configfile::ConfigWrapper& config);
// The option as a float when the section has it, read without counting as a use.
common::Result<std::optional<double>> OptionalFloat(const configfile::ConfigWrapper& config, const std::string& option);

// The applied Z offset: the Z of the "gcode_move" object's "homing_origin".
common::Result<double> HomingOriginZ(configfile::Printer& printer);
// Stages a value for SAVE_CONFIG through "configfile"; nothing when there is none.
void SetConfigValue(configfile::Printer& printer, const std::string& section, const std::string& option,
                    const std::string& value);
// The text that closes every message of a value staged for SAVE_CONFIG.
inline constexpr const char* kSaveConfigNote =
    "The SAVE_CONFIG command will update the printer config file\nwith the above and restart the printer.";

// The tool head as manual probing and the probe framework see it.
class ManualProbeToolHead {
 public:
  virtual ~ManualProbeToolHead() = default;
  virtual double GetLastMoveTime() = 0;
  virtual std::vector<double> GetPosition() = 0;
  virtual common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) = 0;
  // Flushes step generation and returns the kinematic position of the steppers'
  // commanded positions.
  virtual std::vector<double> KinematicPosition() = 0;
};
// The object as that view: itself when it offers it, a view of the real tool head, else
// the configuration error "Internal error: toolhead object has wrong type".
common::Result<std::shared_ptr<ManualProbeToolHead>> AsManualProbeToolHead(const configfile::ObjectPtr& obj);

using FinalizeCallback = std::function<void(const std::optional<ProbeResult>& result)>;

class ManualProbe final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<ManualProbe>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double) override { return value::Value(status_); }
  void ResetStatus();
  void SetStatus(value::Map status) { status_ = std::move(status); }

 private:
  ManualProbe() = default;
  common::Status CmdManualProbe(gcode::GCodeCommand& gcmd);
  common::Status CmdZEndstopCalibrate(gcode::GCodeCommand& gcmd);
  common::Status CmdZOffsetApplyEndstop(gcode::GCodeCommand& gcmd);
  common::Status CmdZOffsetApplyDeltaEndstops(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  std::optional<double> z_position_endstop_;
  std::string z_endstop_config_name_;
  std::optional<double> a_position_endstop_, b_position_endstop_, c_position_endstop_;
  value::Map status_;
};

// The command error "Already in a manual Z probe. Use ABORT to abort it." while a
// session runs (the ACCEPT command exists).
common::Status VerifyNoManualProbe(configfile::Printer& printer);

class ManualProbeSession : public std::enable_shared_from_this<ManualProbeSession> {
 public:
  static common::Result<std::shared_ptr<ManualProbeSession>> New(configfile::Printer& printer,
                                                                 gcode::GCodeCommand& gcmd, FinalizeCallback finalize);

  bool IsActive() const { return active_; }
  double Speed() const { return speed_; }
  const std::vector<double>& StartPosition() const { return start_position_; }
  // The heights tried so far, ascending.
  const std::vector<double>& PastPositions() const { return past_positions_; }

  common::Status CmdTestZ(gcode::GCodeCommand& gcmd);
  common::Status CmdAccept(gcode::GCodeCommand& gcmd);
  void Finalize(bool success);

 private:
  ManualProbeSession() = default;
  std::vector<double> GetKinematicsPos();
  double ZPosition();
  common::Status MoveZ(double target);
  void ReportZStatus(bool warn, std::optional<double> prev_z);

  configfile::Printer* printer_ = nullptr;
  FinalizeCallback finalize_;
  gcode::GCodeDispatch* gcode_ = nullptr;
  std::shared_ptr<ManualProbeToolHead> toolhead_;
  std::shared_ptr<ManualProbe> manual_probe_;
  double speed_ = 5.0;
  std::vector<double> past_positions_;
  std::vector<double> last_toolhead_pos_;
  std::vector<double> last_kin_pos_;
  std::vector<double> start_position_;
  bool active_ = false;
};

// Starts a manual Z probe for the command.
common::Result<std::shared_ptr<ManualProbeSession>> NewManualProbeHelper(configfile::Printer& printer,
                                                                         gcode::GCodeCommand& gcmd,
                                                                         FinalizeCallback finalize);

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "manual_probe".
void Register();

}  // namespace zelto::manual_probe
