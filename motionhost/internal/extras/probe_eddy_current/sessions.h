// How an eddy-current probe measures: a gatherer keeps the sensor's recent batches and
// answers queued requests (average the samples between two print times and turn them
// into a probe result) once the stream has passed the window's end; the descend moves
// Z down until the board's analog trigger sees the frequency of "descend_z" and then
// measures there; the scanning session measures where the tool head stands, after a
// dwell (METHOD=scan) or on the fly while the tool head keeps moving (rapid_scan).
//
// Everything runs on the reactor: batches reach the gatherer through the sensor's batch
// timer, which keeps firing while a pull waits in 10 ms pauses.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/ldc1612/ldc1612.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/extras/probe_eddy_current/calibration.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::extras::probe_eddy_current {

using manual_probe::ProbeResult;

// One converted sample of the stream.
struct EddySample {
  double time = 0;
  double freq = 0;
  double z = 0;
};

// The samples of a batch message: its "data" rows of at least three numbers.
std::vector<EddySample> MessageSamples(const value::Value& msg);

// The object that owns a sensor stream, looked up by section name by the height
// calibration and the drift calibration (the eddy probe, or a test's stand-in).
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  // The callback receives every batch until it returns false.
  virtual common::Status AddClient(bulk_sensor::ClientCallback cb) = 0;
};
// The object of `section` as a stream owner; "Internal error: sensor object has wrong
// type" for another kind.
common::Result<std::shared_ptr<StreamOwner>> LookupStreamOwner(configfile::Printer& printer,
                                                              const std::string& section);

// What the gatherer needs of the sensor.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual common::Status AddClient(bulk_sensor::ClientCallback cb) = 0;
  // The board's print time at a reactor time.
  virtual double EstimatedPrintTime(double eventtime) = 0;
  virtual bool IsFileOutput() = 0;
};
std::shared_ptr<SampleSource> LdcSource(std::shared_ptr<ldc1612::LDC1612> sensor);

// The analysis of one window: its samples in time order.
using AnalysisFn = std::function<common::Result<ProbeResult>(const std::vector<EddySample>& samples)>;

class EddyGatherSamples : public std::enable_shared_from_this<EddyGatherSamples> {
 public:
  // Attaches to the stream (which starts when nobody else streams).
  static common::Result<std::shared_ptr<EddyGatherSamples>> New(configfile::Printer* printer,
                                                                std::shared_ptr<SampleSource> source);
  // Queues a request for the window [start, end] and answers what can be answered.
  // It ends a hold.
  void AddProbeRequest(AnalysisFn cb, double start, double end);
  // Keeps every batch from print time `from` on, however old, until the next request
  // or ReleaseHold: a probing move's window follows its trigger, which is known only
  // once the move has ended, and a move whose trigger report was lost ends only at
  // its full length.
  void HoldFrom(double from) { hold_from_ = from; }
  void ReleaseHold() { hold_from_.reset(); }
  // Waits until every queued request is answered; the results in request order, or the
  // first analysis error. "probe_eddy_current sensor outage" when the stream lags more
  // than a second behind a window's end.
  common::Result<std::vector<ProbeResult>> PullProbed();
  // The next batch detaches the gatherer.
  void Finish() { need_stop_ = true; }
  // The stream's callback (public for tests).
  bool AddSensorMessage(const value::Value& msg);
  std::size_t KeptMessages() const { return messages_.size(); }

 private:
  struct Request {
    AnalysisFn cb;
    double start, end;
  };
  struct Analysis {
    ProbeResult res;
    std::optional<common::Error> error;  // the analysis failed: what it raised
  };
  EddyGatherSamples() = default;
  void CheckSensorMessages();
  std::vector<EddySample> PullMeasurements(double start, double end);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<SampleSource> source_;
  std::deque<std::vector<EddySample>> messages_;
  bool need_stop_ = false;
  std::optional<double> hold_from_;
  std::deque<Request> requests_;
  std::vector<Analysis> results_;
  // An analysis may pause the reactor; batches that arrive meanwhile only queue up.
  bool checking_ = false;
};

// The probe result of a window's mean frequency, drift-corrected, at tool-head
// position `pos`: "Unable to obtain probe_eddy_current sensor readings" without
// samples, "probe_eddy_current sensor not in valid range" outside the table.
common::Result<ProbeResult> ProbeResultsFromAvg(const std::vector<EddySample>& samples, const std::vector<double>& pos,
                                                const EddyCalibration& calibration,
                                                const std::array<double, 3>& offsets);

// The probe's parameters: for METHOD scan, rapid_scan and tap from the command alone
// with fixed defaults; for any other method the configured ones.
class EddyParameterHelper {
 public:
  explicit EddyParameterHelper(std::shared_ptr<probe::ProbeParameterHelper> helper) : helper_(std::move(helper)) {}
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) const;

 private:
  std::shared_ptr<probe::ProbeParameterHelper> helper_;
};

// The METHOD parameter in lower case ("automatic" when absent).
std::string MethodOf(const gcode::GCodeCommand* gcmd);

class EddyDescend final : public homing::ProbeSession, public std::enable_shared_from_this<EddyDescend> {
 public:
  static common::Result<std::shared_ptr<EddyDescend>> New(const configfile::ConfigWrapper& config,
                                                          std::shared_ptr<ldc1612::LDC1612> sensor,
                                                          std::shared_ptr<EddyCalibration> calibration,
                                                          std::array<double, 3> offsets,
                                                          std::shared_ptr<EddyParameterHelper> params,
                                                          std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger);
  double DescendZ() const { return descend_z_; }
  common::Result<probe::HardwareProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd);
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  std::vector<homing::ProbeResultPtr> PullProbedResults() override;
  common::Status EndProbeSession() override;

 private:
  EddyDescend() = default;
  common::Status PrepTriggerAnalog();

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<ldc1612::LDC1612> sensor_;
  std::shared_ptr<EddyCalibration> calibration_;
  std::array<double, 3> offsets_{};
  std::shared_ptr<EddyParameterHelper> params_;
  std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger_;
  double descend_z_ = 0;
  double z_min_position_ = 0;
  std::shared_ptr<EddyGatherSamples> gather_;
  // The pin registry keeps the chip by plain pointer.
  std::shared_ptr<probe::HomingViaProbeHelper> virtual_endstop_;
};

class EddyScanningProbe final : public homing::ProbeSession, public std::enable_shared_from_this<EddyScanningProbe> {
 public:
  static std::shared_ptr<EddyScanningProbe> New(configfile::Printer* printer, std::shared_ptr<SampleSource> source,
                                                std::shared_ptr<EddyCalibration> calibration,
                                                std::array<double, 3> offsets);
  common::Result<probe::HardwareProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd);
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  std::vector<homing::ProbeResultPtr> PullProbedResults() override;
  common::Status EndProbeSession() override;
  bool IsRapid() const { return is_rapid_; }

 private:
  EddyScanningProbe() = default;
  common::Result<ProbeResult> AnalyzeScan(const std::vector<EddySample>& samples, double print_time);
  // `again`: the window of a point measured once more, which must hold samples.
  void QueueWindow(double center_start, double length, double pos_time, bool again = false);
  // Blocks lost on the line leave a window without samples while the stream goes on
  // around it: the tool head goes back to each such point and measures it standing
  // over it, rather than one lost block failing the whole scan.
  common::Status MeasureLostPointsAgain(std::vector<ProbeResult>& results);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<SampleSource> source_;
  std::shared_ptr<EddyCalibration> calibration_;
  std::array<double, 3> offsets_{};
  std::shared_ptr<EddyGatherSamples> gather_;
  double sample_time_delay_ = 0.05;
  double sample_time_ = 0.1;
  bool is_rapid_ = false;
  // Windows queued since the last pull, and those of them that found no samples: their
  // place among the pull's results and the print time of their position.
  std::size_t queued_ = 0;
  struct LostWindow {
    std::size_t index;
    double pos_time;
  };
  std::vector<LostWindow> lost_;
};

// Raises an error inside a session operation that cannot return one: it becomes the
// running command's error.
[[noreturn]] void RaiseAsCommandError(const common::Error& err);

}  // namespace zelto::extras::probe_eddy_current
