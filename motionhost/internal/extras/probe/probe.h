// The probe framework: the one face every kind of Z probe shows to the rest of the host
// (`Probe`, found under the object name "probe"), the per-request probing parameters,
// the probe's offsets, and the session that turns one touch per request of a probe's
// hardware into averaged, tolerance-checked probe results.
//
// Every probe kind is assembled from these parts, its hardware session, the command set
// (probe_command.h) and the virtual endstop (probe_endstop.h). Everything runs on the
// reactor.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/value/value.h"

namespace zelto::probe {

using homing::ProbeResultPtr;
using homing::ProbeSession;
using homing::ProbeSessionPtr;
using manual_probe::ProbeResult;

// The parameters of one probing request.
struct ProbeParams {
  double ProbeSpeed = 0;
  double LiftSpeed = 0;
  int Samples = 1;
  double SampleRetractDist = 0;
  double SamplesTolerance = 0;
  int SamplesToleranceRetries = 0;
  // "median" takes the median of a point's touches; any other text averages them.
  std::string SamplesResult;

  value::Map AsMap() const;
};

// Every probe kind, as levelling tools, homing and the probe commands use it.
class Probe : public homing::ProbeSessionStarter {
 public:
  // The X, Y and Z offsets of the trigger point from the nozzle.
  virtual std::array<double, 3> GetOffsets(gcode::GCodeCommand* gcmd) = 0;
  virtual common::Result<ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) = 0;
};

// The session a probe kind offers for its hardware: one touch per RunProbe.
using HardwareProbeSession = homing::ProbeSession;
using HardwareProbeSessionPtr = std::shared_ptr<HardwareProbeSession>;

// A session that may report that its hardware already lifted the tool after a touch.
class RetractReporting {
 public:
  virtual ~RetractReporting() = default;
  virtual bool RetractedAfterProbe() = 0;
};
// False for a session that does not report it.
bool RetractedAfterProbe(homing::ProbeSession& session);

// The record a result value holds, or one with only its bed Z.
ProbeResult ConcreteResult(const ProbeResultPtr& result);
ProbeResultPtr ResultValue(const ProbeResult& record);

// The argument of "probe:update_results": the results of one touch, which handlers may
// replace in place (the axis twist compensation corrects BedZ this way).
struct UpdateResults {
  std::vector<ProbeResultPtr> results;
};

class ProbeOffsetsHelper {
 public:
  static common::Result<ProbeOffsetsHelper> New(const configfile::ConfigWrapper& config);
  std::array<double, 3> GetOffsets() const { return {x_offset_, y_offset_, z_offset_}; }
  double GetZOffset() const { return z_offset_; }

 private:
  double x_offset_ = 0, y_offset_ = 0, z_offset_ = 0;
};

class ProbeParameterHelper {
 public:
  static common::Result<std::shared_ptr<ProbeParameterHelper>> New(const configfile::ConfigWrapper& config);
  // The configured values, overridden by the command's parameters; without a command,
  // the configured values.
  common::Result<ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) const;

 private:
  ProbeParameterHelper() = default;
  std::shared_ptr<gcode::GCodeCommand> dummy_gcmd_;
  double speed_ = 0, lift_speed_ = 0;
  int sample_count_ = 1;
  double sample_retract_dist_ = 0;
  std::string samples_result_;
  double samples_tolerance_ = 0;
  int samples_retries_ = 0;
};

// Opens the hardware session of a probe kind.
using StartSessionFn = std::function<common::Result<HardwareProbeSessionPtr>(gcode::GCodeCommand& gcmd)>;

// The host-paced probe session over a hardware session: every RunProbe takes Samples
// touches at the current XY, lifts between them, starts the point over when they
// spread too far, and stores one combined result.
class SampleAveragingHelper final : public homing::ProbeSession,
                                    public RetractReporting,
                                    public std::enable_shared_from_this<SampleAveragingHelper> {
 public:
  static std::shared_ptr<SampleAveragingHelper> New(const configfile::ConfigWrapper& config,
                                                    std::shared_ptr<ProbeParameterHelper> params,
                                                    StartSessionFn start_session);

  common::Result<ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd);
  common::Status EndProbeSession() override;
  std::vector<ProbeResultPtr> PullProbedResults() override;
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  bool RetractedAfterProbe() override;
  bool IsOpen() const { return hw_session_ != nullptr; }

 private:
  SampleAveragingHelper() = default;
  common::Result<ProbeResult> ProbeOnce(gcode::GCodeCommand& gcmd);
  void HandleCommandError();

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<ProbeParameterHelper> param_helper_;
  StartSessionFn start_session_;
  HardwareProbeSessionPtr hw_session_;
  std::vector<ProbeResult> results_;
};

// The median ("median": the middle record, or the mean of the two middle ones) or the
// field-wise mean of the records; the list is not empty.
ProbeResult CalcProbeZAverage(const std::vector<ProbeResult>& results, const std::string& method);
// One complete probe through any probe: start, probe, pull, end.
common::Result<ProbeResult> RunSingleProbe(Probe& probe, gcode::GCodeCommand& gcmd);

// The hint added to a probe error that says the probe never triggered.
inline constexpr const char* kNoTriggerHint =
    "\nIf the probe did not move far enough to trigger, then\nconsider reducing the Z axis minimum position so the "
    "probe\ncan travel further (the Z minimum position can be negative).\n";

}  // namespace zelto::probe
