/*
 * Arms the board's analog trigger for a homing move, reads back when it fired, and runs the tare
 * the board can do by itself. The configuration callback looks up the commands and adapts to what
 * the firmware offers; until it has run, arming fails. The setters only store values under `mu_`,
 * and HomeStart sends them through ResetFilter before it arms the board; HomeWait must follow to
 * stop the dispatch and clear the board's homing. StartMCUTare and WaitMCUTare share a completion,
 * which the board's report or a shutdown completes.
 */
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"

#include <cmath>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::trigger_analog {

namespace {
// Filled in by Sprintf as a configuration line, hence plain %d; the formats below are looked up
// among the board's messages by their text.
constexpr const char* kConfigFormat = "config_trigger_analog oid=%d sos_filter_oid=%d";
constexpr const char* kSetRawRangeFormat = "trigger_analog_set_raw_range oid=%c raw_min=%i raw_max=%i";
constexpr const char* kSetTriggerFormat =
    "trigger_analog_set_trigger oid=%c trigger_analog_type=%c trigger_value=%i";
constexpr const char* kHomeFormat =
    "trigger_analog_home oid=%c trsync_oid=%c trigger_reason=%c error_reason=%c clock=%u monitor_ticks=%u "
    "monitor_max=%u";
constexpr const char* kQueryStateFormat = "trigger_analog_query_state oid=%c";
// Firmware differs in whether the state carries the two counters; BuildConfig picks the form the
// board knows.
constexpr const char* kStateLongFormat =
    "trigger_analog_state oid=%c homing=%c homing_clock=%u samples=%u triggers=%u";
constexpr const char* kStateShortFormat = "trigger_analog_state oid=%c homing=%c homing_clock=%u";
constexpr const char* kStartTareFormat = "trigger_analog_start_tare oid=%c sample_count=%u";
constexpr const char* kTareCompleteLongFormat = "trigger_analog_tare_complete oid=%c tare_counts=%i tare_spread=%u";
constexpr const char* kTareCompleteShortFormat = "trigger_analog_tare_complete oid=%c tare_counts=%i";
constexpr const char* kTareStartedFormat = "trigger_analog_tare_started oid=%c sample_count=%u active=%c";
constexpr const char* kQueryTareFormat = "trigger_analog_query_tare oid=%c";
constexpr const char* kTareStateFormat = "trigger_analog_tare_state oid=%c active=%c idx=%u target=%u";
constexpr const char* kErrorEnumeration = "trigger_analog_error:";
constexpr const char* kTypeEnumeration = "trigger_analog_type";

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

std::int64_t Int(const msgproto::Params& p, const char* key) { return msgproto::ParamInt(p, key); }
}  // namespace

// The first entry of `mcus` wins; only when it is missing or null is the sensor asked for its own
// MCU.
common::Result<std::shared_ptr<MCUTriggerAnalog>> MCUTriggerAnalog::New(std::shared_ptr<Sensor> sensor,
                                                                        std::vector<mcu::MCU*> mcus) {
  mcu::MCU* m = mcus.empty() ? nullptr : mcus.front();
  if (m == nullptr) {
    if (auto* with = dynamic_cast<SensorWithMCU*>(sensor.get())) m = with->GetMcu();
  }
  if (m == nullptr) return common::Fail(common::Errorf("trigger_analog: sensor does not provide an MCU"));
  std::shared_ptr<MCUTriggerAnalog> ta(new MCUTriggerAnalog());
  ta->sensor_ = std::move(sensor);
  ta->mcu_ = m;
  ta->dispatch_ = std::make_unique<mcu::TriggerDispatch>(*m);
  ta->oid_ = m->CreateOid();
  ta->printer_ = m->GetPrinter();
  ta->reactor_ = ta->printer_ != nullptr ? ta->printer_->GetReactor() : nullptr;
  // The callbacks hold a weak pointer, so registering them does not keep the trigger alive; once
  // it is gone they do nothing and report success.
  std::weak_ptr<MCUTriggerAnalog> weak = ta;
  m->RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  if (ta->printer_ != nullptr) {
    ta->printer_->RegisterEventHandler("zelto:shutdown", [weak](std::span<const value::Value>) {
      if (auto self = weak.lock()) self->HandleShutdown();
      return Done();
    });
  }
  return ta;
}

// The filter's oid goes into the board's configuration here, so a chain of the owner's has to be
// set before this runs.
common::Status MCUTriggerAnalog::BuildConfig() {
  sensor_->SetupTriggerAnalog(oid_);
  std::shared_ptr<MCUSosFilter> created;
  std::shared_ptr<MCUSosFilter> filter;
  {
    std::lock_guard lock(mu_);
    if (!sos_filter_) {
      // A trigger whose owner set no filter compares the raw samples: a chain with
      // room for no section.
      created = MCUSosFilter::New(*mcu_, GetCommandQueue(), 0);
      sos_filter_ = created;
    }
    filter = sos_filter_;
  }
  // A chain made just above is built directly instead of relying on its own configuration
  // callback; if that runs too, its second BuildConfig does nothing.
  if (created) RETURN_IF_ERROR(created->BuildConfig());
  mcu_->AddConfigCmd(common::Sprintf(kConfigFormat, oid_, filter->GetOid()));
  // Kept in a member because GetStatus must read `samples` and `triggers` only from the long form.
  long_state_ = mcu_->CheckValidResponse(kStateLongFormat);
  query_state_cmd_ = TRY(mcu_->LookupQueryCommand(kQueryStateFormat, long_state_ ? kStateLongFormat : kStateShortFormat,
                                                  oid_, GetCommandQueue()));
  set_raw_range_cmd_ = TRY(mcu_->LookupCommand(kSetRawRangeFormat, GetCommandQueue()));
  set_trigger_cmd_ = TRY(mcu_->LookupCommand(kSetTriggerFormat, GetCommandQueue()));
  home_cmd_ = TRY(mcu_->LookupCommand(kHomeFormat, GetCommandQueue()));
  RETURN_IF_ERROR(BuildTareConfig());
  std::map<int, std::string> errors;
  int sensor_error = 0;
  const auto enums = mcu_->GetEnumerations();
  if (auto it = enums.find(kErrorEnumeration); it != enums.end() && it->second) {
    // The enumeration maps names to codes; ErrorText needs the reverse. SENSOR_SPECIFIC marks
    // where the sensor's own codes begin, and without it the boundary stays 0.
    for (const auto& [name, code] : *it->second) {
      errors[code] = name;
      if (name == "SENSOR_SPECIFIC") sensor_error = code;
    }
  }
  std::lock_guard lock(mu_);
  error_map_ = std::move(errors);
  sensor_error_ = sensor_error;
  return common::Ok();
}

// The tare is optional: firmware without the start command still configures successfully, and the
// null command is what MCUTareSupported and StartMCUTare test.
common::Status MCUTriggerAnalog::BuildTareConfig() {
  std::shared_ptr<serialhdl::CommandWrapper> start;
  if (mcu_->TryLookupCommand(kStartTareFormat)) start = TRY(mcu_->LookupCommand(kStartTareFormat, GetCommandQueue()));
  {
    std::lock_guard lock(mu_);
    start_tare_cmd_ = start;
    last_tare_error_.clear();
    tare_ack_response_ = nullptr;
    query_tare_cmd_ = nullptr;
  }
  if (!start) return common::Ok();
  std::weak_ptr<MCUTriggerAnalog> weak = weak_from_this();
  // The spread is optional in the report too, and HandleTareComplete checks for it in each
  // message.
  const char* complete = mcu_->CheckValidResponse(kTareCompleteLongFormat) ? kTareCompleteLongFormat
                                                                             : kTareCompleteShortFormat;
  auto response = mcu_->RegisterSerialResponse(
      [weak](const msgproto::Params& p) {
        if (auto self = weak.lock()) self->HandleTareComplete(p);
      },
      complete, oid_);
  std::shared_ptr<serialhdl::AsyncResponseWrapper> ack;
  // Whether this handler exists also decides which explanation WaitMCUTare gives when no result
  // comes.
  if (mcu_->CheckValidResponse(kTareStartedFormat)) {
    ack = mcu_->RegisterSerialResponse(
        [weak](const msgproto::Params& p) {
          if (auto self = weak.lock()) self->HandleTareStarted(p);
        },
        kTareStartedFormat, oid_);
  }
  std::shared_ptr<serialhdl::CommandQueryWrapper> query;
  if (mcu_->CheckValidResponse(kTareStateFormat)) {
    query = TRY(mcu_->LookupQueryCommand(kQueryTareFormat, kTareStateFormat, oid_, GetCommandQueue()));
  }
  std::lock_guard lock(mu_);
  tare_response_ = std::move(response);
  tare_ack_response_ = std::move(ack);
  query_tare_cmd_ = std::move(query);
  return common::Ok();
}

// Replaces the stored pointer only; ResetFilter later sends the settings of whichever chain is
// stored then.
void MCUTriggerAnalog::SetupSosFilter(std::shared_ptr<MCUSosFilter> filter) {
  std::lock_guard lock(mu_);
  sos_filter_ = std::move(filter);
}

std::shared_ptr<MCUSosFilter> MCUTriggerAnalog::GetSosFilter() const {
  std::lock_guard lock(mu_);
  return sos_filter_;
}

// Neither the type nor the value is checked here; an unsuitable one fails the next ResetFilter.
void MCUTriggerAnalog::SetTrigger(const std::string& trigger_type, double trigger_value) {
  std::lock_guard lock(mu_);
  trigger_type_ = trigger_type;
  trigger_value_ = trigger_value;
}

void MCUTriggerAnalog::SetRawRange(std::int64_t raw_min, std::int64_t raw_max) {
  std::lock_guard lock(mu_);
  raw_min_ = raw_min;
  raw_max_ = raw_max;
}

std::string MCUTriggerAnalog::GetTriggerType() const {
  std::lock_guard lock(mu_);
  return trigger_type_;
}

double MCUTriggerAnalog::GetTriggerValue() const {
  std::lock_guard lock(mu_);
  return trigger_value_;
}

std::pair<std::int64_t, std::int64_t> MCUTriggerAnalog::GetRawRange() const {
  std::lock_guard lock(mu_);
  return {raw_min_, raw_max_};
}

// Keeps the time of the last homing that ended by the trigger; a homing that ended otherwise
// leaves it unchanged.
double MCUTriggerAnalog::GetLastTriggerTime() const {
  std::lock_guard lock(mu_);
  return last_trigger_;
}

std::vector<mcu::StepperPtr> MCUTriggerAnalog::GetSteppers() const {
  std::vector<mcu::StepperPtr> out;
  for (const auto& t : dispatch_->GetTrsyncs()) {
    const auto s = t->GetSteppers();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// HomeStart derives the monitoring period from this, so a fractional rate matters: 7.5 samples a
// second give 0.133 s, where a whole rate of 7 would give 0.143 s.
double MCUTriggerAnalog::SamplesPerSecond() const {
  if (auto* f = dynamic_cast<FractionalRateSensor*>(sensor_.get())) return f->GetSamplesPerSecondFloat();
  return static_cast<double>(sensor_->GetSamplesPerSecond());
}

// Sends the raw range and the trigger only when they differ from the last ones sent, then lets the
// filter chain do the same. The steps are remembered one by one: if the trigger is refused after a
// new range went out, the next arming does not send that range again.
common::Status MCUTriggerAnalog::ResetFilter() {
  std::shared_ptr<MCUSosFilter> filter;
  {
    std::lock_guard lock(mu_);
    if (!set_raw_range_cmd_ || !set_trigger_cmd_) {
      return common::Fail(common::Errorf("trigger_analog: the trigger is not configured"));
    }
    // Each record is stored only once it has gone out: one the board's fields cannot
    // carry fails the arming instead of being remembered as sent.
    const RangeArgs range{raw_min_, raw_max_};
    if (!last_range_args_ || *last_range_args_ != range) {
      // Both limits are converted before the send, so one that does not fit leaves the board's
      // range as it was.
      const auto lo = TRY(AssertIsInt32(range.raw_min, 0));
      const auto hi = TRY(AssertIsInt32(range.raw_max, 0));
      set_raw_range_cmd_->Send({oid_, lo, hi});
      last_range_args_ = range;
    }
    const TriggerArgs trigger{trigger_type_, trigger_value_};
    if (!last_trigger_args_ || *last_trigger_args_ != trigger) {
      // The fraction is dropped towards zero before the range check: 2.9 is sent as 2 and -2.9 as
      // -2, and 2147483647.5 still fits.
      const double truncated = std::trunc(trigger.value);
      // Written as a negated "in range" because comparisons with NaN are false; NaN is thus
      // refused before the cast, which would be undefined for it.
      if (!(truncated >= std::numeric_limits<std::int32_t>::min() &&
            truncated <= std::numeric_limits<std::int32_t>::max())) {
        return common::Fail(
            common::Errorf("trigger_analog: trigger value %.0f does not fit the board's 32-bit field", trigger.value));
      }
      const auto enums = mcu_->GetEnumerations();
      // The type is checked only if the firmware publishes the enumeration; otherwise it is sent
      // unchecked.
      if (auto it = enums.find(kTypeEnumeration); it != enums.end() && it->second && !it->second->contains(trigger.type)) {
        return common::Fail(common::Errorf("trigger_analog: the firmware has no trigger type '%s'", trigger.type));
      }
      set_trigger_cmd_->Send({oid_, trigger.type, static_cast<std::int32_t>(truncated)});
      last_trigger_args_ = trigger;
    }
    filter = sos_filter_;
  }
  if (!filter) return common::Fail(common::Errorf("trigger_analog: SOS filter is not configured"));
  // Called on the copied pointer after `mu_` is released, so converting and sending the chain does
  // not hold up the tare handlers, which need the lock.
  return filter->ResetFilter();
}

// Raises a command error, before anything is armed, if the settings cannot be sent. The unnamed
// arguments have no influence: the board compares samples at the sensor's own rate.
reactor::CompletionPtr MCUTriggerAnalog::HomeStart(double print_time, double, int, double, bool) {
  if (auto st = ResetFilter(); !st) common::Raise(errors::NewCommandError("%s", st.error().Message()));
  const double earliest = mcu_->EstimatedPrintTime(reactor_->Monotonic()) + mcu_->MinScheduleTime();
  // A start too close to now is moved back. With an estimated print time of 10.0 s and a minimum
  // of 0.25 s, a request for 10.1 s becomes 10.25 s; the dispatch and the board's clock both use
  // the moved time.
  print_time = std::max(print_time, earliest);
  reactor::CompletionPtr completion = dispatch_->Start(print_time);
  const std::uint64_t clock = mcu_->PrintTimeToClock(print_time);
  // One sample period in the board's ticks: at 250 samples a second, the ticks of 4 ms.
  const std::uint64_t monitor_ticks = mcu_->SecondsToClock(1.0 / SamplesPerSecond());
  home_cmd_->Send({oid_, GetTrsyncOid(), kTriggerReason, kErrorReason, clock, monitor_ticks, kMonitorMax}, 0, clock);
  return completion;
}

// Returns the trigger time, or 0 when the move ended without a trigger; communication and sensor
// errors are raised.
double MCUTriggerAnalog::HomeWait(double home_end_time) {
  dispatch_->WaitEnd(home_end_time);
  const int reason = dispatch_->Stop();
  // Clears the board before the reason is judged, so that homing is also ended on the paths that
  // raise or return 0.
  double trigger_time = ClearHome();
  if (reason >= mcu::ReasonCommsTimeout) RaiseTriggerError(reason);
  if (reason != kTriggerReason) return 0.;
  // With file output no board is there to report a clock, so the planned end stands in for the
  // trigger time.
  if (mcu_->IsFileOutput()) trigger_time = home_end_time;
  std::lock_guard lock(mu_);
  last_trigger_ = trigger_time;
  return trigger_time;
}

// Ends homing with an all-zero home command, then asks for the state to learn the clock of the
// trigger. Gives 0 if the query is not set up or fails.
double MCUTriggerAnalog::ClearHome() {
  if (home_cmd_) home_cmd_->Send({oid_, 0, 0, 0, 0, 0, 0});
  if (!query_state_cmd_) return 0.;
  auto params = query_state_cmd_->Send({oid_});
  if (!params) {
    logging::Exceptionf("trigger_analog: state query failed");
    return 0.;
  }
  // The board sends only the low 32 bits, which wrap quickly (about every 24 s at 180 MHz), so
  // they are widened before the conversion to print time.
  const std::uint64_t clock = mcu_->Clock32ToClock64(static_cast<std::uint32_t>(Int(*params, "homing_clock")));
  return mcu_->ClockToPrintTime(clock);
}

// Does not return. The communication time-out has a text of its own because it is no code from the
// board's error enumeration.
void MCUTriggerAnalog::RaiseTriggerError(int reason) {
  if (reason == mcu::ReasonCommsTimeout) common::Raise(errors::NewCommandError("Communication timeout during homing"));
  common::Raise(errors::NewCommandError("Trigger analog error: %s", ErrorText(reason)));
}

std::string MCUTriggerAnalog::ErrorText(int reason) const {
  std::map<int, std::string> error_map;
  int sensor_error = 0;
  {
    std::lock_guard lock(mu_);
    error_map = error_map_;
    sensor_error = sensor_error_;
  }
  // Codes below the boundary are the board's, the rest the sensor's, counted from 0. If
  // SENSOR_SPECIFIC were 5, code 2 would be looked up in the map and code 7 passed to the sensor
  // as 2.
  const int code = reason - kErrorReason;
  std::string msg;
  if (code < sensor_error) {
    auto it = error_map.find(code);
    msg = it != error_map.end() ? it->second : common::Sprintf("Unknown code %d", code);
  } else {
    msg = sensor_->LookupSensorError(code - sensor_error);
  }
  return msg;
}

// Gives nothing before configuration or when the board's answer fails; the failure is logged, not
// raised.
std::optional<msgproto::Params> MCUTriggerAnalog::QueryState() {
  if (!query_state_cmd_) return std::nullopt;
  auto params = query_state_cmd_->Send({oid_});
  if (!params) {
    logging::Exceptionf("trigger_analog: state query failed");
    return std::nullopt;
  }
  return *params;
}

// Keys appear only when there is something to say: the spread if the last report had one, the
// error if one is stored, and the homing fields if the board answers.
value::Value MCUTriggerAnalog::GetStatus(double) {
  value::Map st;
  {
    std::lock_guard lock(mu_);
    st.Set("trigger_type", trigger_type_);
    st.Set("trigger_value", trigger_value_);
    st.Set("raw_min", raw_min_);
    st.Set("raw_max", raw_max_);
    st.Set("last_trigger_time", last_trigger_);
    st.Set("mcu_tare_supported", start_tare_cmd_ != nullptr);
    st.Set("tare_counts", tare_counts_);
    if (tare_spread_) st.Set("tare_spread", *tare_spread_);
    if (!last_tare_error_.empty()) st.Set("last_tare_error", last_tare_error_);
  }
  // The query goes out after the lock is released, since the tare handlers need `mu_` while the
  // answer is awaited.
  if (auto state = QueryState()) {
    st.Set("homing", Int(*state, "homing"));
    st.Set("homing_clock", Int(*state, "homing_clock"));
    if (long_state_) {
      st.Set("samples", Int(*state, "samples"));
      st.Set("triggers", Int(*state, "triggers"));
    }
  }
  return st;
}

// ---- The board's tare ------------------------------------------------------------------

bool MCUTriggerAnalog::MCUTareSupported() const {
  std::lock_guard lock(mu_);
  return start_tare_cmd_ != nullptr;
}

void MCUTriggerAnalog::SetTareCallback(TareCallback cb) {
  std::lock_guard lock(mu_);
  tare_cb_ = std::move(cb);
}

// Starts a tare without waiting for it. Unsupported firmware is an error; with file output it
// succeeds without sending, and as no completion is created, a following wait returns the stored
// counts at once.
common::Status MCUTriggerAnalog::StartMCUTare(int sample_count) {
  std::shared_ptr<serialhdl::CommandWrapper> cmd;
  {
    std::lock_guard lock(mu_);
    cmd = start_tare_cmd_;
  }
  if (!cmd) return common::Fail(errors::NewCommandError("MCU load cell tare not supported by this firmware"));
  if (mcu_->IsFileOutput()) return common::Ok();
  {
    // The completion must exist before the command goes out: a quick report would otherwise find
    // none to complete, and the one made afterwards would wait in vain.
    std::lock_guard lock(mu_);
    tare_counts_ = 0;
    tare_ack_.reset();
    last_tare_error_.clear();
    tare_completion_ = reactor_->NewCompletion();
  }
  cmd->Send({oid_, static_cast<std::uint32_t>(sample_count)});
  return common::Ok();
}

// Stamps the acknowledgement with the host's clock, from which WaitMCUTare later tells how long
// ago the tare started.
void MCUTriggerAnalog::HandleTareStarted(const msgproto::Params&) {
  const double now = reactor_->Monotonic();
  std::lock_guard lock(mu_);
  tare_ack_ = now;
}

// Stores the result, then wakes the waiter and queues the owner's callback through the reactor's
// asynchronous calls. Both happen after `mu_` is released, so code that runs in response can take
// the lock.
void MCUTriggerAnalog::HandleTareComplete(const msgproto::Params& params) {
  std::optional<std::int64_t> spread;
  if (params.contains("tare_spread")) spread = Int(params, "tare_spread");
  const std::int64_t counts = Int(params, "tare_counts");
  reactor::CompletionPtr completion;
  TareCallback cb;
  {
    std::lock_guard lock(mu_);
    tare_counts_ = counts;
    tare_spread_ = spread;
    // Taking the completion out under the lock means that either this report or a shutdown
    // completes it, not both. Left null, it also tells a later wait that the result is already in.
    completion = std::exchange(tare_completion_, nullptr);
    cb = tare_cb_;
  }
  if (spread) {
    logging::Infof("trigger_analog: MCU tare completed, counts=%d spread=%d", counts, *spread);
  } else {
    logging::Infof("trigger_analog: MCU tare completed, counts=%d", counts);
  }
  if (completion) reactor_->AsyncComplete(completion, value::Value(true));
  if (cb) {
    reactor::Reactor* r = reactor_;
    // Captures copies instead of the trigger, so the queued call does not depend on the trigger
    // still existing.
    r->RegisterAsyncCallback([cb, counts, r](double) {
      cb(r->Monotonic(), counts);
      return value::Value();
    });
  }
}

// Completes a pending tare with false, which the waiter can tell from the true of a report and
// counts as no result.
void MCUTriggerAnalog::HandleShutdown() {
  reactor::CompletionPtr completion;
  {
    std::lock_guard lock(mu_);
    completion = std::exchange(tare_completion_, nullptr);
  }
  if (completion) reactor_->AsyncComplete(completion, value::Value(false));
}

std::optional<std::int64_t> MCUTriggerAnalog::WaitMCUTare(double waketime) {
  reactor::CompletionPtr completion;
  {
    std::lock_guard lock(mu_);
    // No pending completion means there is nothing to wait for, as when the report came before
    // this call.
    if (!tare_completion_) return tare_counts_;
    completion = tare_completion_;
  }
  // The null value is what the wait yields when `waketime` passes first.
  const value::Value result = completion->Wait(waketime, value::Value());
  std::lock_guard lock(mu_);
  // Drops the completion only if it is still the one waited for; a tare started meanwhile has put
  // its own there.
  if (tare_completion_ == completion) tare_completion_ = nullptr;
  if (!result.IsNull() && !(result.IsBool() && !result.AsBool())) return tare_counts_;
  // Picks the most precise explanation available. If the acknowledgement came at 12.00 s and the
  // wait ended at 12.20 s, the last text reads "0.20s ago".
  if (!tare_ack_response_) {
    last_tare_error_ =
        "no tare result arrived (this firmware does not acknowledge the tare start, so the cause is unknown - reflash "
        "to get the diagnostic)";
  } else if (!tare_ack_) {
    last_tare_error_ = "the mcu did not acknowledge the tare request";
  } else {
    last_tare_error_ =
        common::Sprintf("the tare started %.2fs ago but no result arrived", reactor_->Monotonic() - *tare_ack_);
  }
  return std::nullopt;
}

// An error means the tare could not be started, and ends the loop at once; an empty result means
// that no attempt brought counts. With `attempts` of 0 or less nothing is sent and the result is
// empty.
common::Result<std::optional<std::int64_t>> MCUTriggerAnalog::RunMCUTare(int sample_count, double timeout,
                                                                         int attempts, double retry_delay) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    RETURN_IF_ERROR(StartMCUTare(sample_count));
    if (auto counts = WaitMCUTare(reactor_->Monotonic() + timeout)) return counts;
    if (attempt < attempts) {
      logging::Infof("trigger_analog: MCU tare attempt %d/%d failed: %s - retrying", attempt, attempts,
                     LastTareErrorOr("no result"));
      // The pause gives the reactor back to other work between attempts.
      reactor_->Pause(reactor_->Monotonic() + retry_delay);
    }
  }
  return std::optional<std::int64_t>();
}

std::string MCUTriggerAnalog::LastTareError() const {
  std::lock_guard lock(mu_);
  return last_tare_error_;
}

std::string MCUTriggerAnalog::LastTareErrorOr(const std::string& fallback) const {
  std::string e = LastTareError();
  return e.empty() ? fallback : e;
}

// Empty until a report has come, and again after one without a spread.
std::optional<std::int64_t> MCUTriggerAnalog::GetLastTareSpread() const {
  std::lock_guard lock(mu_);
  return tare_spread_;
}

// Asks the board how far a tare has got; empty if the firmware has no such query or the answer
// fails.
std::optional<msgproto::Params> MCUTriggerAnalog::QueryTareState() {
  std::shared_ptr<serialhdl::CommandQueryWrapper> query;
  {
    std::lock_guard lock(mu_);
    query = query_tare_cmd_;
  }
  if (!query) return std::nullopt;
  auto params = query->Send({oid_});
  if (!params) {
    logging::Exceptionf("trigger_analog: tare state query failed");
    return std::nullopt;
  }
  return *params;
}

}  // namespace zelto::trigger_analog
