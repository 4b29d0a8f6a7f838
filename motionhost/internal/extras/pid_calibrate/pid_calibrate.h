// PID calibration: a relay control (the auto-tune control) switches the heater fully on
// below the calibration target and off above it, so that the heater oscillates between
// target - 5 °C and the target. From the peaks of that oscillation the classic
// Ziegler-Nichols rules give the gains; the gains of the median cycle are reported,
// installed when the heater is under PID control, and recorded for the saved
// configuration.
//
// Started by PID_CALIBRATE or through "pid/calibrate"; "pid/set_halt" stops every run.
//
// Threads: a run always executes on the reactor (the API endpoint hands it over and
// waits) and suspends itself once a second. The auto-tune control runs inside the
// heater's temperature callback on a receive thread, under the heater's lock; its
// samples and peaks have a lock of their own so that the run can read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/control.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::pid_calibrate {

// A calibration ends after this many peaks, with the heater cooling.
inline constexpr std::size_t kPeakCount = 12;
inline constexpr const char* kDefaultSampleFile = "/tmp/heattest.txt";

struct Peak {
  double temp = 0.;
  double time = 0.;
};

class ControlAutoTune final : public heaters::Control {
 public:
  ControlAutoTune(heaters::Heater& heater, double target);

  bool CheckBusy(double eventtime, double smoothed_temp, double target_temp) override;
  void TemperatureUpdate(double read_time, double temp, double target_temp) override;

  // From here on a target of 0 or below is the heater switched off from outside (a
  // temperature command, the server's safety), which ends the tuning. Called once the
  // calibration target is set: until then the target is the 0 that installing the
  // control left.
  void Arm();

  // What the run reads once the heater settles: a consistent copy.
  struct Record {
    // The heater was switched off during the tuning: it only holds it off since.
    bool switchedOff = false;
    bool heating = false;
    std::vector<Peak> peaks;
    std::vector<std::pair<double, double>> pwmSamples;   // (time, duty)
    std::vector<std::pair<double, double>> tempSamples;  // (time, temperature)
  };
  Record Snapshot() const;
  // CheckBusy of a snapshot: still measuring.
  static bool Busy(const Record& record);

  // The gains of the oscillation ending at peaks[pos]; logged.
  static heaters::PIDGains CalcPID(const std::vector<Peak>& peaks, std::size_t pos, double max_power);
  // The gains of the median cycle from position 4 on.
  static heaters::PIDGains CalcFinalPID(const std::vector<Peak>& peaks, double max_power);

 private:
  void SetPWM(double read_time, double value);
  void CheckPeaks();

  heaters::Heater& heater;
  double heaterMaxPower;
  double calibrateTemp;
  mutable std::mutex mu_;  // taken inside the heater's lock, never the other way round
  bool armed_ = false;
  bool switchedOff_ = false;
  bool heating = false;
  double peak = 0., peakTime = 0.;
  std::vector<Peak> peaks;
  double lastPwm = 0.;
  std::vector<std::pair<double, double>> pwmSamples;
  std::vector<std::pair<double, double>> tempSamples;
};

// Where a run reads its parameters and sends its result: a G-code command or an API
// request.
class ParamSource {
 public:
  virtual ~ParamSource() = default;
  virtual common::Result<std::string> Get(const std::string& name) = 0;
  virtual common::Result<double> GetFloat(const std::string& name) = 0;
  virtual common::Result<std::int64_t> GetIntDefault(const std::string& name, std::int64_t def) = 0;
  virtual void RespondInfo(const std::string& text) = 0;
};

class PIDCalibrate final : public configfile::PrinterObject, public std::enable_shared_from_this<PIDCalibrate> {
 public:
  static common::Result<std::shared_ptr<PIDCalibrate>> New(const configfile::ConfigWrapper& config);

  common::Status CmdPidCalibrate(gcode::GCodeCommand& gcmd);
  common::Status WebPidCalibrate(webhooks::WebRequest& req);
  common::Status WebSetHalt(webhooks::WebRequest& req);
  // The run shared by both; on the reactor.
  common::Status RunCalibration(ParamSource& params);

  // Tests write the sample file elsewhere.
  void SetSampleFile(std::string path) { sampleFile_ = std::move(path); }

 private:
  explicit PIDCalibrate(configfile::Printer* printer) : printer(printer) {}
  common::Result<std::shared_ptr<heaters::PrinterHeaters>> Heaters();
  common::Status WriteFile(const ControlAutoTune::Record& record) const;

  configfile::Printer* printer;
  // The same printer, as the API's hand-over to the reactor needs it.
  printer::Printer* reactorPrinter = nullptr;
  // Written by "pid/set_halt" on an API thread, read by the run.
  std::atomic<bool> haltAll{false};
  std::shared_ptr<heaters::PrinterHeaters> heaters_;
  std::string sampleFile_ = kDefaultSampleFile;
};

// Registers the module "pid_calibrate".
void Register();

}  // namespace zelto::extras::pid_calibrate
