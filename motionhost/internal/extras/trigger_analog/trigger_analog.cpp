#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"

#include <cmath>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::trigger_analog {

namespace {
constexpr const char* kSetRawRangeFormat = "trigger_analog_set_raw_range oid=%c raw_min=%i raw_max=%i";
constexpr const char* kSetTriggerFormat = "trigger_analog_set_trigger oid=%c trigger_analog_type=%c trigger_value=%i";
constexpr const char* kHomeFormat =
    "trigger_analog_home oid=%c trsync_oid=%c trigger_reason=%c error_reason=%c clock=%u monitor_ticks=%u "
    "monitor_max=%u";
constexpr const char* kQueryStateFormat = "trigger_analog_query_state oid=%c";
constexpr const char* kLongStateFormat =
    "trigger_analog_state oid=%c homing=%c homing_clock=%u samples=%u triggers=%u";
constexpr const char* kShortStateFormat = "trigger_analog_state oid=%c homing=%c homing_clock=%u";

std::int64_t ParamNumber(const msgproto::Params& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return 0;
  std::int64_t v = 0;
  if (msgproto::IntegerValue(it->second, &v)) return v;
  if (const auto* d = std::get_if<double>(&it->second.v)) return static_cast<std::int64_t>(*d);
  return 0;
}
}  // namespace

common::Result<std::shared_ptr<MCUTriggerAnalog>> MCUTriggerAnalog::New(std::shared_ptr<Sensor> sensor,
                                                                         std::vector<mcu::MCU*> mcus) {
  mcu::MCU* m = mcus.empty() ? nullptr : mcus.front();
  if (m == nullptr) {
    if (auto* with_mcu = dynamic_cast<SensorWithMCU*>(sensor.get())) m = with_mcu->GetMcu();
  }
  if (m == nullptr) return common::Fail(common::Errorf(kFilterError, "trigger_analog: sensor does not provide an MCU"));
  std::shared_ptr<MCUTriggerAnalog> t(new MCUTriggerAnalog());
  t->sensor_ = std::move(sensor);
  t->mcu_ = m;
  t->dispatch_ = std::make_unique<mcu::TriggerDispatch>(*m);
  t->oid_ = m->CreateOid();
  t->printer_ = m->GetPrinter();
  t->reactor_ = t->printer_->GetReactor();
  std::weak_ptr<MCUTriggerAnalog> weak = t;
  m->RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  return t;
}

common::Status MCUTriggerAnalog::BuildConfig() {
  sensor_->SetupTriggerAnalog(oid_);
  std::shared_ptr<MCUSosFilter> created;
  std::shared_ptr<MCUSosFilter> filter;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!sos_filter_) {
      sos_filter_ = created = MCUSosFilter::New(*mcu_, GetCommandQueue(), 0);
    }
    filter = sos_filter_;
  }
  // Callbacks registered while the configuration is built are not called: the new
  // filter looks its commands up now.
  if (created) RETURN_IF_ERROR(created->BuildConfig());
  mcu_->AddConfigCmd(common::Sprintf("config_trigger_analog oid=%d sos_filter_oid=%d", oid_, filter->GetOid()));
  long_state_ = mcu_->IsSimulated() || mcu_->CheckValidResponse(kLongStateFormat);
  query_state_cmd_ = TRY(mcu_->LookupQueryCommand(kQueryStateFormat, long_state_ ? kLongStateFormat : kShortStateFormat,
                                                  oid_, GetCommandQueue()));
  set_raw_range_cmd_ = TRY(mcu_->LookupCommand(kSetRawRangeFormat, GetCommandQueue()));
  set_trigger_cmd_ = TRY(mcu_->LookupCommand(kSetTriggerFormat, GetCommandQueue()));
  home_cmd_ = TRY(mcu_->LookupCommand(kHomeFormat, GetCommandQueue()));
  std::map<int, std::string> errors;
  int sensor_error = 0;
  const auto enums = mcu_->GetEnumerations();
  if (auto it = enums.find("trigger_analog_error:"); it != enums.end() && it->second) {
    for (const auto& [name, code] : *it->second) {
      errors[code] = name;
      if (name == "SENSOR_SPECIFIC") sensor_error = code;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  error_map_ = std::move(errors);
  sensor_error_ = sensor_error;
  return common::Ok();
}

void MCUTriggerAnalog::SetupSosFilter(std::shared_ptr<MCUSosFilter> filter) {
  std::lock_guard<std::mutex> lk(mu_);
  sos_filter_ = std::move(filter);
}

std::shared_ptr<MCUSosFilter> MCUTriggerAnalog::GetSosFilter() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sos_filter_;
}

void MCUTriggerAnalog::SetTrigger(const std::string& trigger_type, double trigger_value) {
  std::lock_guard<std::mutex> lk(mu_);
  trigger_type_ = trigger_type;
  trigger_value_ = trigger_value;
}

void MCUTriggerAnalog::SetRawRange(std::int64_t raw_min, std::int64_t raw_max) {
  std::lock_guard<std::mutex> lk(mu_);
  raw_min_ = raw_min;
  raw_max_ = raw_max;
}

std::string MCUTriggerAnalog::GetTriggerType() const {
  std::lock_guard<std::mutex> lk(mu_);
  return trigger_type_;
}

double MCUTriggerAnalog::GetTriggerValue() const {
  std::lock_guard<std::mutex> lk(mu_);
  return trigger_value_;
}

std::pair<std::int64_t, std::int64_t> MCUTriggerAnalog::GetRawRange() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {raw_min_, raw_max_};
}

double MCUTriggerAnalog::GetLastTriggerTime() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_trigger_;
}

std::vector<mcu::StepperPtr> MCUTriggerAnalog::GetSteppers() const { return dispatch_->GetSteppers(); }

common::Status MCUTriggerAnalog::ResetFilter() {
  std::shared_ptr<MCUSosFilter> filter;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const RangeArgs range{raw_min_, raw_max_};
    if (!last_range_args_ || *last_range_args_ != range) {
      if (set_raw_range_cmd_) {
        set_raw_range_cmd_->Send({msgproto::Value(oid_), msgproto::Value(static_cast<std::int32_t>(range.raw_min)),
                                  msgproto::Value(static_cast<std::int32_t>(range.raw_max))});
      }
      last_range_args_ = range;
    }
    const TriggerArgs trig{trigger_type_, trigger_value_};
    if (!last_trigger_args_ || *last_trigger_args_ != trig) {
      if (set_trigger_cmd_) {
        set_trigger_cmd_->Send({msgproto::Value(oid_), msgproto::Value(trig.type),
                                msgproto::Value(static_cast<std::int32_t>(std::trunc(trig.value)))});
      }
      last_trigger_args_ = trig;
    }
    filter = sos_filter_;
  }
  if (!filter) return common::Fail(common::Errorf(kFilterError, "trigger_analog: SOS filter is not configured"));
  return filter->ResetFilter();
}

double MCUTriggerAnalog::SamplesPerSecond() const {
  if (auto* frac = dynamic_cast<FractionalRateSensor*>(sensor_.get())) return frac->GetSamplesPerSecondFloat();
  return static_cast<double>(sensor_->GetSamplesPerSecond());
}

reactor::CompletionPtr MCUTriggerAnalog::HomeStart(double print_time, double, int, double, bool) {
  if (auto st = ResetFilter(); !st) common::Raise(errors::NewCommandError("%s", st.error().Message()));
  const double earliest = mcu_->EstimatedPrintTime(reactor_->Monotonic()) + mcu_->MinScheduleTime();
  print_time = std::max(print_time, earliest);
  reactor::CompletionPtr completion = dispatch_->Start(print_time);
  const std::uint64_t clock = mcu_->PrintTimeToClock(print_time);
  const auto monitor_ticks = static_cast<std::uint32_t>(mcu_->SecondsToClock(1.0 / SamplesPerSecond()));
  if (home_cmd_) {
    home_cmd_->Send({msgproto::Value(oid_), msgproto::Value(GetTrsyncOid()), msgproto::Value(kTriggerReason),
                     msgproto::Value(kErrorReason), msgproto::Value(static_cast<std::uint32_t>(clock)),
                     msgproto::Value(monitor_ticks), msgproto::Value(kMonitorMax)},
                    0, clock);
  }
  return completion;
}

double MCUTriggerAnalog::HomeWait(double home_end_time) {
  dispatch_->WaitEnd(home_end_time);
  const int reason = dispatch_->Stop();
  double trigger_time = ClearHome();
  if (reason >= mcu::ReasonCommsTimeout) RaiseTriggerError(reason);
  if (reason != kTriggerReason) return 0.;
  if (mcu_->IsFileOutput()) trigger_time = home_end_time;
  std::lock_guard<std::mutex> lk(mu_);
  last_trigger_ = trigger_time;
  return trigger_time;
}

double MCUTriggerAnalog::ClearHome() {
  if (home_cmd_) {
    home_cmd_->Send({msgproto::Value(oid_), msgproto::Value(0), msgproto::Value(0), msgproto::Value(0),
                     msgproto::Value(0), msgproto::Value(0), msgproto::Value(0)});
  }
  auto state = QueryState();
  if (!state) return 0.;
  const auto clock32 = static_cast<std::uint32_t>(ParamNumber(*state, "homing_clock"));
  return mcu_->ClockToPrintTime(mcu_->Clock32ToClock64(clock32));
}

void MCUTriggerAnalog::RaiseTriggerError(int reason) {
  if (reason == mcu::ReasonCommsTimeout) common::Raise(errors::NewCommandError("Communication timeout during homing"));
  std::map<int, std::string> error_map;
  int sensor_error = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    error_map = error_map_;
    sensor_error = sensor_error_;
  }
  const int code = reason - kErrorReason;
  std::string message;
  if (code < sensor_error) {
    auto it = error_map.find(code);
    message = it != error_map.end() ? it->second : common::Sprintf("Unknown code %d", code);
  } else {
    message = sensor_->LookupSensorError(code - sensor_error);
  }
  common::Raise(errors::NewCommandError("Trigger analog error: %s", message));
}

std::optional<msgproto::Params> MCUTriggerAnalog::QueryState() {
  if (!query_state_cmd_) return std::nullopt;
  auto reply = query_state_cmd_->Send({msgproto::Value(oid_)});
  if (!reply) {
    logging::Exceptionf("trigger_analog: state query failed");
    logging::Errorf("%s", reply.error().Message());
    return std::nullopt;
  }
  return *reply;
}

value::Value MCUTriggerAnalog::GetStatus(double) {
  value::Map status;
  {
    std::lock_guard<std::mutex> lk(mu_);
    status.Set("trigger_type", value::Value(trigger_type_));
    status.Set("trigger_value", value::Value(trigger_value_));
    status.Set("raw_min", value::Value(raw_min_));
    status.Set("raw_max", value::Value(raw_max_));
    status.Set("last_trigger_time", value::Value(last_trigger_));
    // This host runs no board tare.
    status.Set("mcu_tare_supported", value::Value(false));
    status.Set("tare_counts", value::Value(std::int64_t{0}));
  }
  if (auto state = QueryState()) {
    status.Set("homing", value::Value(ParamNumber(*state, "homing")));
    status.Set("homing_clock", value::Value(ParamNumber(*state, "homing_clock")));
    if (long_state_) {
      status.Set("samples", value::Value(ParamNumber(*state, "samples")));
      status.Set("triggers", value::Value(ParamNumber(*state, "triggers")));
    }
  }
  return value::Value(std::move(status));
}

}  // namespace zelto::trigger_analog
