// The host side of a board's analog trigger: the board passes every sample of a sensor
// (a load-cell converter, an eddy-current sensor) through its filter chain and, while
// armed, compares the result with a threshold; when the comparison holds it fires a
// trigger synchronisation that stops the attached steppers, and when the sensor fails
// it ends the move with an error code. The host configures the trigger, arms and
// disarms it around homing and probing moves (it is their endstop), turns the stop
// reason into a trigger time or an error, runs the board's tare of the sensor, and
// reports the trigger's state.
//
// Threads: everything runs on the reactor except the tare reports, which arrive on the
// board's receive task; they take `mu_` and hand completions and the owner's callback
// to the reactor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"
#include "motionhost/internal/extras/trigger_analog/sos_filter.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/trsync.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::trigger_analog {

// Reasons with which the board ends a move (beside those of mcu/trsync.h): the
// trigger fired, or an error whose code is the reason minus kErrorReason.
inline constexpr int kTriggerReason = 1;
inline constexpr int kErrorReason = 5;
// Sample periods without a sample after which the board gives up on the sensor.
inline constexpr int kMonitorMax = 3;

// The sensor that feeds a trigger.
class Sensor {
 public:
  virtual ~Sensor() = default;
  virtual int GetSamplesPerSecond() = 0;
  // The text of a sensor-specific error code (counted from 0).
  virtual std::string LookupSensorError(int code) = 0;
  // Once, at the board's configuration, before the trigger's own configuration:
  // queues what ties the sensor's sampling to the trigger with this oid.
  virtual void SetupTriggerAnalog(int oid) = 0;
};

// A sensor that names its board.
class SensorWithMCU : public Sensor {
 public:
  virtual mcu::MCU* GetMcu() = 0;
};

// A sensor whose exact rate is fractional; callers prefer it to GetSamplesPerSecond.
class FractionalRateSensor {
 public:
  virtual ~FractionalRateSensor() = default;
  virtual double GetSamplesPerSecondFloat() = 0;
};

// The owner's tare callback: reactor time and the board's tare counts.
using TareCallback = std::function<void(double eventtime, std::int64_t counts)>;

class MCUTriggerAnalog final : public mcu::Endstop,
                               public deferred_retract::TrsyncEndstop,
                               public std::enable_shared_from_this<MCUTriggerAnalog> {
 public:
  // On the first of `mcus`, else on the sensor's board; "trigger_analog: sensor does not
  // provide an MCU" without either.
  static common::Result<std::shared_ptr<MCUTriggerAnalog>> New(std::shared_ptr<Sensor> sensor,
                                                               std::vector<mcu::MCU*> mcus = {});

  void SetupSosFilter(std::shared_ptr<MCUSosFilter> filter);
  std::shared_ptr<MCUSosFilter> GetSosFilter() const;
  // Stored; sent at the next arming.
  void SetTrigger(const std::string& trigger_type, double trigger_value);
  void SetRawRange(std::int64_t raw_min, std::int64_t raw_max);
  std::string GetTriggerType() const;
  double GetTriggerValue() const;
  std::pair<std::int64_t, std::int64_t> GetRawRange() const;
  double GetLastTriggerTime() const;

  int GetOid() const { return oid_; }
  mcu::MCU* GetMcu() const override { return mcu_; }
  mcu::TriggerDispatch& GetDispatch() { return *dispatch_; }
  int GetTrsyncOid() const { return dispatch_->GetOid(); }
  const std::shared_ptr<chelper::CommandQueue>& GetCommandQueue() const { return dispatch_->GetCommandQueue(); }
  void ReleaseDispatch() { dispatch_->Release(); }

  // mcu::Endstop: the trigger is the endstop of probing moves.
  void AddStepper(const mcu::StepperPtr& s) override { dispatch_->AddStepper(s); }
  std::vector<mcu::StepperPtr> GetSteppers() const override;
  void SetDeferredRetract(bool enabled) override { dispatch_->SetDeferredRetract(enabled); }
  // Only the print time is used: the board samples at the sensor's own rate.
  reactor::CompletionPtr HomeStart(double print_time, double sample_time, int sample_count, double rest_time,
                                   bool triggered) override;
  // The trigger time, 0 when the move ended without a trigger; raises the move's error.
  double HomeWait(double home_end_time) override;
  int QueryEndstop(double) override { return 0; }

  // deferred_retract::TrsyncEndstop
  std::shared_ptr<chelper::CommandQueue> TrsyncCommandQueue() const override { return GetCommandQueue(); }
  int TrsyncOid() const override { return GetTrsyncOid(); }
  mcu::MCU* EndstopMcu() const override { return mcu_; }
  std::vector<mcu::StepperPtr> EndstopSteppers() const override { return GetSteppers(); }

  // Disarms; the trigger time the board reports (0 when it does not answer).
  double ClearHome();
  [[noreturn]] void RaiseTriggerError(int reason);
  // The board's name of an error reason of this trigger (kErrorReason and above), as
  // "RAW_SAMPLE_OUT_OF_RANGE" or the sensor's own text.
  std::string ErrorText(int reason) const;
  std::optional<msgproto::Params> QueryState();
  value::Value GetStatus(double eventtime);

  // The board's tare.
  bool MCUTareSupported() const;
  void SetTareCallback(TareCallback cb);
  common::Status StartMCUTare(int sample_count);
  // The counts, or none after a time-out or a shutdown (LastTareError says why).
  std::optional<std::int64_t> WaitMCUTare(double waketime);
  // Up to `attempts` tares; none (without an error) when every one failed.
  common::Result<std::optional<std::int64_t>> RunMCUTare(int sample_count, double timeout, int attempts,
                                                         double retry_delay);
  std::string LastTareError() const;
  std::string LastTareErrorOr(const std::string& fallback) const;
  std::optional<std::int64_t> GetLastTareSpread() const;
  std::optional<msgproto::Params> QueryTareState();

  // Receive-task handlers (exposed for tests).
  void HandleTareStarted(const msgproto::Params& params);
  void HandleTareComplete(const msgproto::Params& params);

  // Puts the range, the threshold and the filter on the board: the range and threshold
  // only where they differ from what was last sent, the filter always. Arming for a
  // host-paced move does it; a board engine that arms the trigger by itself needs it
  // after each tare.
  common::Status ResetFilter();

 private:
  struct RangeArgs {
    std::int64_t raw_min = 0, raw_max = 0;
    bool operator==(const RangeArgs&) const = default;
  };
  struct TriggerArgs {
    std::string type;
    double value = 0;
    bool operator==(const TriggerArgs&) const = default;
  };
  MCUTriggerAnalog() = default;
  common::Status BuildConfig();
  common::Status BuildTareConfig();
  double SamplesPerSecond() const;
  void HandleShutdown();

  printer::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::shared_ptr<Sensor> sensor_;
  mcu::MCU* mcu_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<MCUSosFilter> sos_filter_;
  std::unique_ptr<mcu::TriggerDispatch> dispatch_;
  double last_trigger_ = 0;
  std::int64_t raw_min_ = 0, raw_max_ = 0;
  std::string trigger_type_ = "unspecified";
  double trigger_value_ = 0;
  std::map<int, std::string> error_map_;
  int sensor_error_ = 0;
  // The board's tare.
  std::shared_ptr<serialhdl::CommandWrapper> start_tare_cmd_;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> tare_response_;
  reactor::CompletionPtr tare_completion_;
  std::int64_t tare_counts_ = 0;
  TareCallback tare_cb_;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> tare_ack_response_;
  std::shared_ptr<serialhdl::CommandQueryWrapper> query_tare_cmd_;
  std::string last_tare_error_;
  std::optional<std::int64_t> tare_spread_;
  std::optional<double> tare_ack_;
  int oid_ = 0;
  std::shared_ptr<serialhdl::CommandWrapper> home_cmd_, set_raw_range_cmd_, set_trigger_cmd_;
  std::shared_ptr<serialhdl::CommandQueryWrapper> query_state_cmd_;
  bool long_state_ = false;
  std::optional<RangeArgs> last_range_args_;
  std::optional<TriggerArgs> last_trigger_args_;
};

}  // namespace zelto::trigger_analog
