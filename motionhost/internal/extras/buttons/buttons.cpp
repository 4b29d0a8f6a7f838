/*
 * Turns raw pin reports and analog readings into button callbacks. PrinterButtons sorts
 * registrations into groups: up to eight digital pins of one microcontroller share a McuButtons,
 * and the buttons on one analog pin share a McuAdcButtons. A group decodes incoming reports,
 * compares them with the last known state and queues the callbacks on the reactor. Push, encoder
 * and debounce variants are wrappers around such a callback. Digital pins must be registered
 * before the group's BuildConfig runs, since that fixes the pin list sent to the microcontroller.
 */
#include "motionhost/internal/extras/buttons/buttons.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/query_adc/query_adc.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::buttons {

namespace {

constexpr const char* kAckFormat = "buttons_ack oid=%c count=%c";
constexpr const char* kStateFormat = "buttons_state oid=%c ack_count=%c state=%*s";

// Accepts both forms a decoded parameter may have, bytes or text. A missing field or another type
// gives an empty list, which the caller sees as a report without states.
msgproto::Bytes BytesOf(const msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return msgproto::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}

// Falls back to the integer reading when the value is not stored as a double; a missing field
// counts as 0.
double DoubleOf(const msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end()) return 0.;
  if (const auto* d = std::get_if<double>(&it->second.v)) return *d;
  return static_cast<double>(msgproto::ParamInt(p, name));
}

}  // namespace

// ---- Debouncer -------------------------------------------------------------------------

Debouncer::Debouncer(reactor::Reactor* reactor, double delay, ButtonCallback callback)
    : reactor_(reactor), delay_(delay), callback_(std::move(callback)) {
  // The timer captures the bare object pointer, which is why the destructor has to unregister it.
  timer_ = reactor_->RegisterTimer([this](double eventtime) { return Check(eventtime); });
}

Debouncer::~Debouncer() { reactor_->UnregisterTimer(timer_); }

// Notes each change and restarts the wait. With state 0 settled and a delay of 0.05, a press at
// 10.00, a release at 10.02 and a press at 10.03 lead to one callback for the last press, after
// the check at 10.08. The release returns early, leaving the first timer to find nothing changed.
// The first report ever has no settled state to match, so even a 0 is passed on.
void Debouncer::Raw(double eventtime, int state) {
  physical_ = state;
  latest_eventtime_ = eventtime;
  if (logical_ && *logical_ == state) return;
  reactor_->UpdateTimer(timer_, eventtime + delay_);
}

double Debouncer::Check(double eventtime) {
  // A newer change still settling has its own check pending.
  if (logical_ == physical_ || eventtime < latest_eventtime_ + delay_) return reactor::kNever;
  // The settled state is updated before the callback runs. The time passed on is that of the last
  // change, not of this check.
  logical_ = physical_;
  callback_(latest_eventtime_, *physical_);
  return reactor::kNever;
}

// ---- Digital groups ----------------------------------------------------------------------

void McuButtons::AddButtons(const std::vector<pins::PinParamsPtr>& pins, ButtonCallback callback) {
  // The position of the first new pin is also the shift that brings this callback's bits down to
  // bit 0. If two pins exist and two more are added, the shift is 2 and the mask is 12.
  const int shift = static_cast<int>(pins_.size());
  int mask = 0;
  for (const pins::PinParamsPtr& p : pins) {
    const int pos = static_cast<int>(pins_.size());
    if (p->Invert != 0) invert_ |= 1 << pos;
    mask |= 1 << pos;
    pins_.push_back({p->Pin, p->Pullup});
  }
  callbacks_.push_back({mask, shift, std::move(callback)});
}

// Sends the pin list collected so far: button_count and the positions are fixed here, so a pin
// added later would be unknown to the microcontroller. A group without pins creates nothing.
common::Status McuButtons::BuildConfig() {
  if (pins_.empty()) return common::Ok();
  oid_ = mcu_->CreateOid();
  mcu_->AddConfigCmd(common::Sprintf("config_buttons oid=%d button_count=%d", oid_, pins_.size()));
  for (std::size_t pos = 0; pos < pins_.size(); ++pos) {
    mcu_->AddConfigCmd(
        common::Sprintf("buttons_add oid=%d pos=%d pin=%s pull_up=%d", oid_, pos, pins_[pos].pin, pins_[pos].pullup),
        true);
  }
  ack_cmd_ = TRY(mcu_->LookupCommand(kAckFormat, mcu_->AllocCommandQueue()));
  mcu_->AddConfigCmd(common::Sprintf("buttons_query oid=%d clock=%d rest_ticks=%d retransmit_count=%d invert=%d", oid_,
                                     mcu_->GetQuerySlot(oid_), mcu_->SecondsToClock(kQueryTime), kRetransmitCount,
                                     invert_),
                     true);
  // The handler holds only a weak reference, so it neither keeps the group alive nor touches it
  // once it is gone.
  std::weak_ptr<McuButtons> weak = weak_from_this();
  mcu_->RegisterSerialResponse(
      [weak](const msgproto::Params& params) {
        if (auto self = weak.lock()) self->HandleButtonsState(params);
      },
      kStateFormat, oid_);
  return common::Ok();
}

void McuButtons::HandleButtonsState(const msgproto::Params& params) {
  // The report counts its states in 8 bits; widened against the host's count.
  const auto ack = static_cast<std::uint8_t>(msgproto::ParamInt(params, "ack_count"));
  // The signed 8-bit difference handles the wrap. With a host count of 258 (low byte 2) and a
  // reported 255, the difference is 253, read as -3, so the first state is number 255. The true
  // distance must therefore stay within -128 to 127.
  const auto diff = static_cast<std::int8_t>(static_cast<std::uint8_t>(ack - static_cast<std::uint8_t>(ack_count_)));
  const std::int64_t first = ack_count_ + diff;
  const msgproto::Bytes state = BytesOf(params, "state");
  // Counts the states not seen before. Continuing the example, five states starting at 255 end
  // before 260, so two are new; a repeated report with nothing new is dropped below.
  const std::int64_t fresh = first + static_cast<std::int64_t>(state.size()) - ack_count_;
  if (fresh <= 0) return;
  // Acknowledges the number of new states, not the running total.
  if (ack_cmd_) ack_cmd_->Send({oid_, fresh});
  ack_count_ += fresh;
  const double eventtime = DoubleOf(params, "#receive_time");
  // New states are at the end of the report, so the older ones are skipped: three of five in the
  // example. When the new count reaches or exceeds the size, as after a gap, nothing is skipped.
  const std::size_t skip = fresh >= static_cast<std::int64_t>(state.size()) ? 0 : state.size() - static_cast<std::size_t>(fresh);
  for (std::size_t i = skip; i < state.size(); ++i) {
    // The flip makes a set bit mean "active" for inverted pins too.
    const int b = state[i] ^ invert_;
    for (const Callback& c : callbacks_) {
      // A callback runs only if one of its own pins changed, though it then receives the state of
      // all its pins.
      if (((b ^ last_button_) & c.mask) == 0) continue;
      const int value = (b & c.mask) >> c.shift;
      // Queued on the reactor instead of called here, with a copy of the callback. All states of
      // one report carry the same receive time.
      reactor_->RegisterAsyncCallback([cb = c.callback, eventtime, value](double) {
        cb(eventtime, value);
        return value::Value();
      });
    }
    // Updated for each state, so a quick press and release within one report yields two calls.
    last_button_ = b;
  }
}

// ---- Analog buttons ------------------------------------------------------------------------

void McuAdcButtons::AddButton(double min_value, double max_value, ButtonCallback callback) {
  // Besides storing the range, widens the overall span that HandleSamples uses to rule out
  // readings quickly.
  buttons_.push_back({min_value, max_value, std::move(callback)});
  min_value_ = std::min(min_value_, min_value);
  max_value_ = std::max(max_value_, max_value);
}

// The event time is the one the reactor supplies when the callback runs, not the time of the
// sample.
void McuAdcButtons::Queue(std::size_t button, int state) {
  reactor_->RegisterAsyncCallback([cb = buttons_[button].callback, state](double eventtime) {
    cb(eventtime, state);
    return value::Value();
  });
}

void McuAdcButtons::HandleSamples(const std::vector<mcu::ADCSample>& samples) {
  for (const mcu::ADCSample& s : samples) {
    // Keeps the reading off both ends; at exactly 1 the division below would be by zero.
    const double v = std::clamp(s.Value, 0.00001, 0.99999);
    // Resistance from a voltage divider: a reading of 0.5 with a pull-up of 4700 gives 4700 * 0.5
    // / 0.5 = 4700.
    const double r = pullup_ * v / (1. - v);
    std::optional<std::size_t> button;
    if (r >= min_value_ && r <= max_value_) {
      for (std::size_t i = 0; i < buttons_.size(); ++i) {
        // The limits are exclusive and the first match wins, so for overlapping ranges the order
        // of registration decides.
        if (buttons_[i].min_value < r && r < buttons_[i].max_value) {
          button = i;
          break;
        }
      }
    }
    // Any change, including one to or from no button, restarts the debounce time.
    if (button != last_button_) last_debounce_time_ = s.Time;
    // Acts only when the same reading has held long enough and differs from what was last
    // reported, so holding a button does not repeat the press.
    if (s.Time - last_debounce_time_ >= kAdcDebounceTime && button == last_button_ && button != last_pressed_) {
      // The release is queued before the new press, so moving straight from one button to another
      // reports 0 for the old one first.
      if (last_pressed_) {
        Queue(*last_pressed_, 0);
        last_pressed_.reset();
      }
      if (button) {
        Queue(*button, 1);
        last_pressed_ = button;
      }
    }
    last_button_ = button;
  }
}

// ---- The registry object -------------------------------------------------------------------

common::Result<std::shared_ptr<PrinterButtons>> PrinterButtons::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  if (dynamic_cast<printer::Printer*>(printer) == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  }
  // Loaded early so that RegisterADCButton can find it and list its analog pins there. It is
  // skipped when the module is unknown or the object already exists.
  if (printer::LookupModule("query_adc") && !printer->LookupObjectDefault("query_adc", nullptr)) {
    (void)TRY(printer->LoadObject(config, "query_adc"));
  }
  return std::shared_ptr<PrinterButtons>(new PrinterButtons(printer));
}

common::Status PrinterButtons::RegisterButtons(const std::vector<std::string>& pins, ButtonCallback callback) {
  pins::PrinterPins* registry = TRY(extras::output_common::LookupPins(*printer_));
  std::vector<pins::PinParamsPtr> params;
  for (const std::string& pin : pins) {
    pins::PinParamsPtr p = TRY(registry->LookupPin(pin, true, true));
    // The pins of one call are reported together in one state byte, which only a single
    // microcontroller can deliver.
    if (!params.empty() && p->ChipName != params.front()->ChipName) {
      return common::Fail(pins::NewPinError("button pins must be on same mcu"));
    }
    params.push_back(std::move(p));
  }
  if (params.empty()) return common::Ok();
  auto& group = mcu_buttons_[params.front()->ChipName];
  // A state is one byte with a bit per pin. A group of 7 pins cannot take 2 more, so a new one
  // replaces it in the map and the pins of this call stay together.
  if (!group || group->PinCount() + params.size() > 8) {
    auto* m = dynamic_cast<mcu::MCU*>(params.front()->Chip);
    if (m == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
    group = std::make_shared<McuButtons>(printer_->GetReactor(), m);
    extras::output_common::RegisterConfigCallback(*m, group, &McuButtons::BuildConfig);
    // Keeps filled groups alive after the map has moved on to a newer one; their report handlers
    // hold only weak references.
    groups_.push_back(group);
  }
  group->AddButtons(params, std::move(callback));
  return common::Ok();
}

// Passes on presses only, by dropping reports with state 0.
common::Status PrinterButtons::RegisterButtonPush(const std::string& pin, PushCallback callback) {
  return RegisterButtons({pin}, [callback = std::move(callback)](double eventtime, int state) {
    if (state != 0) callback(eventtime);
  });
}

common::Status PrinterButtons::RegisterRotaryEncoder(const std::string& pin1, const std::string& pin2, PushCallback cw,
                                                     PushCallback ccw, int steps_per_detent) {
  const std::vector<std::array<int, 4>>* table = nullptr;
  // Static, because the callback keeps a pointer to the table long after this call has returned.
  static const std::vector<std::array<int, 4>> kHalf(kHalfStepEncoderStates.begin(), kHalfStepEncoderStates.end());
  static const std::vector<std::array<int, 4>> kFull(kFullStepEncoderStates.begin(), kFullStepEncoderStates.end());
  if (steps_per_detent == 2) {
    table = &kHalf;
  } else if (steps_per_detent == 4) {
    table = &kFull;
  } else {
    return common::Fail(errors::NewConfigError("%d steps per detent not supported", steps_per_detent));
  }
  // Shared, because the callback is copied for each report; a plain captured integer would lose
  // the position between calls.
  auto encoder_state = std::make_shared<int>(0);
  return RegisterButtons({pin1, pin2}, [table, encoder_state, cw = std::move(cw), ccw = std::move(ccw)](
                                           double eventtime, int state) {
    // The low four bits of the state select the table row, and the two pin bits select the column,
    // with pin1 as bit 0.
    const auto row = static_cast<std::size_t>(*encoder_state & 15);
    if (row >= table->size()) return;
    *encoder_state = (*table)[row][static_cast<std::size_t>(state & 3)];
    // Bits 4 and 5 of an entry signal a finished step. An entry of 16 would call cw and continue
    // from row 0, while an entry with neither bit only moves on.
    const int step = *encoder_state & 0x30;
    if (step == 16) cw(eventtime);
    if (step == 32) ccw(eventtime);
  });
}

// Copies of the returned callback share one debouncer, so they settle a single state. With the
// default delay of 0 the callback still runs from the timer, not directly.
common::Result<ButtonCallback> PrinterButtons::Debounced(ButtonCallback callback,
                                                         const configfile::ConfigWrapper& config) {
  const double delay = TRY(config.GetFloat("debounce_delay", configfile::Default(0.0), configfile::Min(0.0)));
  auto debouncer = std::make_shared<Debouncer>(printer_->GetReactor(), delay, std::move(callback));
  return ButtonCallback([debouncer](double eventtime, int state) { debouncer->Raw(eventtime, state); });
}

common::Status PrinterButtons::RegisterDebounceButton(const std::string& pin, ButtonCallback callback,
                                                      const configfile::ConfigWrapper& config) {
  return RegisterButtons({pin}, TRY(Debounced(std::move(callback), config)));
}

common::Status PrinterButtons::RegisterADCButton(const std::string& pin, double min_value, double max_value,
                                                 double pullup, ButtonCallback callback) {
  // One group serves all buttons on a pin. The pull-up value is therefore taken from the first
  // registration, and the pin is set up only once.
  std::shared_ptr<McuAdcButtons> group = AdcButtons(pin);
  if (!group) {
    pins::PrinterPins* registry = TRY(extras::output_common::LookupPins(*printer_));
    auto adc = std::dynamic_pointer_cast<mcu::ADCPin>(TRY(registry->SetupPin("adc", pin)));
    if (!adc) return common::Fail(errors::NewConfigError("Internal error: adc pin has wrong type"));
    group = std::make_shared<McuAdcButtons>(printer_->GetReactor(), pullup);
    adc_buttons_[pin] = group;
    adc->SetupADCSample(kAdcReportTime, kAdcSampleTime, kAdcSampleCount, kAdcBatch, 0., 1., 0);
    std::weak_ptr<McuAdcButtons> weak = group;
    adc->SetupADCCallback([weak](const std::vector<mcu::ADCSample>& samples) {
      if (auto self = weak.lock()) self->HandleSamples(samples);
    });
    // Listing the pin for queries is optional; without that object the buttons work just the same.
    if (auto q = std::dynamic_pointer_cast<query_adc::QueryADC>(printer_->LookupObjectDefault("query_adc", nullptr))) {
      q->RegisterADC("adc_button:" + std::string(gcode::TrimSpace(pin)), adc);
    }
  }
  group->AddButton(min_value, max_value, std::move(callback));
  return common::Ok();
}

common::Status PrinterButtons::RegisterADCPush(const std::string& pin, double min_value, double max_value,
                                               double pullup, PushCallback callback) {
  return RegisterADCButton(pin, min_value, max_value, pullup, [callback = std::move(callback)](double t, int state) {
    if (state != 0) callback(t);
  });
}

common::Status PrinterButtons::RegisterDebounceADCButton(const std::string& pin, double min_value, double max_value,
                                                         double pullup, ButtonCallback callback,
                                                         const configfile::ConfigWrapper& config) {
  // This delay comes on top of the debounce time that HandleSamples already applies to the
  // readings.
  return RegisterADCButton(pin, min_value, max_value, pullup, TRY(Debounced(std::move(callback), config)));
}

// Returns the group still being filled for this microcontroller, not earlier full ones, and null
// if there is none.
std::shared_ptr<McuButtons> PrinterButtons::Group(const std::string& mcu_name) const {
  auto it = mcu_buttons_.find(mcu_name);
  return it != mcu_buttons_.end() ? it->second : nullptr;
}

// The key is the pin text exactly as registered, so another spelling of the same pin is not found.
std::shared_ptr<McuAdcButtons> PrinterButtons::AdcButtons(const std::string& pin) const {
  auto it = adc_buttons_.find(pin);
  return it != adc_buttons_.end() ? it->second : nullptr;
}

// Gives other modules the common registry object, going through the printer instead of creating
// one directly.
common::Result<std::shared_ptr<PrinterButtons>> Load(const configfile::ConfigWrapper& config) {
  auto obj = TRY(config.GetPrinter()->LoadObject(config, "buttons"));
  auto b = std::dynamic_pointer_cast<PrinterButtons>(obj);
  if (!b) return common::Fail(errors::NewConfigError("Internal error: buttons object has wrong type"));
  return b;
}

void Register() {
  printer::RegisterModule("buttons",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(PrinterButtons::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::buttons
