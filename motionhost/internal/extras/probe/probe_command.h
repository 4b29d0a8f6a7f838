// The G-code face of one probe: QUERY_PROBE, PROBE, PROBE_CALIBRATE, PROBE_ACCURACY and
// Z_OFFSET_APPLY_PROBE, and the probe's status ("name", "last_query",
// "last_probe_position", "last_z_result"). A probe kind that exists several times
// passes a command name; its commands are then selected by the parameter PROBE.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::probe {

// The probe's trigger state at a print time, non-zero when triggered.
using QueryEndstopFn = std::function<int(double print_time)>;

class ProbeCommandHelper {
 public:
  // `probe` must outlive the helper (the probe owns it).
  static common::Result<std::unique_ptr<ProbeCommandHelper>> New(const configfile::ConfigWrapper& config, Probe* probe,
                                                                 QueryEndstopFn query_endstop, bool can_set_z_offset,
                                                                 std::optional<std::string> command_name);

  value::Value GetStatus(double eventtime) const;
  const std::string& Name() const { return name_; }
  bool LastState() const { return last_state_; }
  const std::array<double, 4>& LastProbePosition() const { return last_probe_position_; }
  double LastZResult() const { return last_z_result_; }

  common::Status CmdQueryProbe(gcode::GCodeCommand& gcmd);
  common::Status CmdProbe(gcode::GCodeCommand& gcmd);
  common::Status CmdProbeCalibrate(gcode::GCodeCommand& gcmd);
  common::Status CmdProbeAccuracy(gcode::GCodeCommand& gcmd);
  common::Status CmdZOffsetApplyProbe(gcode::GCodeCommand& gcmd);

 private:
  ProbeCommandHelper() = default;
  common::Status RegisterCommand(const std::string& cmd, gcode::Handler handler, const std::string& desc);
  void ProbeCalibrateFinalize(const std::optional<ProbeResult>& result);
  void StageZOffset(double z_offset);

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  Probe* probe_ = nullptr;
  std::string name_;
  std::optional<std::string> mux_name_;
  // The section the probe reads its z_offset from: where a calibration is staged.
  std::string config_section_;
  QueryEndstopFn query_endstop_;
  bool last_state_ = false;
  std::array<double, 4> last_probe_position_{0, 0, 0, 0};
  double last_z_result_ = 0;
  struct CalibrateInfo {
    ProbeResult ppos;
    std::array<double, 3> offsets;
  };
  std::optional<CalibrateInfo> probe_calibrate_info_;
};

}  // namespace zelto::probe
