/*
 * Turns a microcontroller's periodic pulse reports into a 64-bit count and then into a frequency.
 * Creating a counter reserves its oid and registers BuildConfig, which later emits the commands
 * and subscribes to the reports. Each report then passes through HandleCounterState, which
 * converts clocks and count, to the frequency counter's callback, which stores the result
 * atomically for readers. The callbacks between these objects hold weak pointers, so a report
 * arriving after its receiver is gone is dropped.
 */
#include "motionhost/internal/extras/pulse_counter/pulse_counter.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::pulse_counter {

std::uint64_t ExtendCount(std::uint64_t last, std::uint32_t count32) {
  // The unsigned 32-bit difference is the number of new pulses even across a wrap: last = 2^32 -
  // 16 and count32 = 16 give 32, hence 2^32 + 16. This holds only while fewer than 2^32 pulses
  // fall between two reports.
  return last + static_cast<std::uint32_t>(count32 - static_cast<std::uint32_t>(last));
}

common::Result<std::shared_ptr<MCUCounter>> MCUCounter::New(configfile::Printer& printer, const std::string& pin,
                                                            double sample_time, double poll_time) {
  pins::PrinterPins* pins = TRY(output_common::LookupPins(printer));
  const pins::PinParamsPtr params = TRY(pins->LookupPin(pin, false, true));
  mcu::MCU* mcu = output_common::McuOfChip(*params);
  if (mcu == nullptr) return common::Fail(errors::NewConfigError("Internal error: pin chip has wrong type"));
  std::shared_ptr<MCUCounter> c(new MCUCounter());
  c->mcu_ = mcu;
  c->pin_ = params->Pin;
  c->pullup_ = params->Pullup;
  c->poll_time_ = poll_time;
  c->sample_time_ = sample_time;
  c->oid_ = mcu->CreateOid();
  output_common::RegisterConfigCallback(*mcu, c, &MCUCounter::BuildConfig);
  return c;
}

common::Status MCUCounter::BuildConfig() {
  mcu_->AddConfigCmd(common::Sprintf("config_counter oid=%d pin=%s pull_up=%d", oid_, pin_, pullup_));
  const std::uint64_t clock = mcu_->GetQuerySlot(oid_);
  poll_ticks_ = mcu_->SecondsToClock(poll_time_);
  const std::uint64_t sample_ticks = mcu_->SecondsToClock(sample_time_);
  // The final true places this among the init commands, apart from the config_counter command
  // above.
  mcu_->AddConfigCmd(common::Sprintf("query_counter oid=%d clock=%d poll_ticks=%d sample_ticks=%d", oid_, clock,
                                     poll_ticks_, sample_ticks),
                     true);
  std::weak_ptr<MCUCounter> weak = weak_from_this();
  mcu_->RegisterSerialResponse(
      [weak](const msgproto::Params& params) {
        if (auto self = weak.lock()) self->HandleCounterState(params);
      },
      kCounterStateFormat, oid_);
  return common::Ok();
}

void MCUCounter::HandleCounterState(const msgproto::Params& params) {
  auto u32 = [&](const char* name) { return static_cast<std::uint32_t>(msgproto::ParamInt(params, name)); };
  const std::uint64_t next_clock = mcu_->Clock32ToClock64(u32("next_clock"));
  // The report names the clock of the next poll, so one poll interval is subtracted to get the
  // time of the poll that produced it.
  const double time = mcu_->ClockToPrintTime(next_clock - poll_ticks_);
  const double count_time = mcu_->ClockToPrintTime(mcu_->Clock32ToClock64(u32("count_clock")));
  last_count_ = ExtendCount(last_count_, u32("count"));
  if (callback_) callback_(time, last_count_, count_time);
}

common::Result<std::shared_ptr<FrequencyCounter>> FrequencyCounter::New(configfile::Printer& printer,
                                                                        const std::string& pin, double sample_time,
                                                                        double poll_time) {
  std::shared_ptr<FrequencyCounter> f(new FrequencyCounter());
  f->counter_ = TRY(MCUCounter::New(printer, pin, sample_time, poll_time));
  std::weak_ptr<FrequencyCounter> weak = f;
  f->counter_->SetupCallback([weak](double time, std::uint64_t count, double count_time) {
    if (auto self = weak.lock()) self->CounterCallback(time, count, count_time);
  });
  return f;
}

void FrequencyCounter::CounterCallback(double time, std::uint64_t count, double count_time) {
  // The first report only sets the baseline: with no earlier count there is nothing to measure, so
  // neither the frequency nor the callback is touched.
  if (!has_last_) {
    last_time_ = time;
    has_last_ = true;
  } else {
    // Measured between the most recent pulses of two reports; after a report without
    // pulses the next interval starts at that report.
    const double delta = count_time - last_time_;
    // Without a new pulse count_time does not move past last_time_, so delta is zero or negative;
    // testing it also avoids dividing by zero. Example: after a quiet report at 3.0, 50 pulses
    // with the latest at 3.5 give 50 / 0.5 = 100 Hz.
    if (delta > 0.) {
      freq_.store(static_cast<double>(count - last_count_) / delta);
      last_time_ = count_time;
    } else {
      freq_.store(0.);
      last_time_ = time;
    }
    if (callback_) callback_(time, freq_.load());
  }
  // Updated on every path, the first report included, so that the next difference covers one
  // report interval only.
  last_count_ = count;
}

common::Result<std::function<double()>> NewFrequencyGetter(configfile::Printer& printer, const std::string& pin,
                                                           double sample_time, double poll_time) {
  std::shared_ptr<FrequencyCounter> counter = TRY(FrequencyCounter::New(printer, pin, sample_time, poll_time));
  // The returned function shares ownership of the counter, which in turn owns its MCUCounter; the
  // caller has to keep the function for the measurement to go on.
  return std::function<double()>([counter] { return counter->GetFrequency(); });
}

void Register() {
  printer::RegisterModule("pulse_counter",
                          printer::Module{[](const configfile::ConfigWrapper&) -> common::Result<configfile::ObjectPtr> {
                                            return configfile::ObjectPtr();
                                          },
                                          nullptr});
}

}  // namespace zelto::extras::pulse_counter
