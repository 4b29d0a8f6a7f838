#include "motionhost/internal/extras/buttons/buttons.h"

#include <algorithm>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/query_adc/query_adc.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::buttons {

Debouncer::Debouncer(reactor::Reactor* reactor, double delay, ButtonCallback callback)
    : reactor_(reactor), delay_(delay), callback_(std::move(callback)) {
  timer_ = reactor_->RegisterTimer([this](double eventtime) { return Check(eventtime); });
}

Debouncer::~Debouncer() { reactor_->UnregisterTimer(timer_); }

void Debouncer::Raw(double eventtime, int state) {
  raw_ = state;
  last_change_ = eventtime;
  // Only the check after the latest change can adopt a state, so one timer serves.
  if (!debounced_ || state != *debounced_) reactor_->UpdateTimer(timer_, eventtime + delay_);
}

double Debouncer::Check(double eventtime) {
  if ((!debounced_ || raw_ != *debounced_) && eventtime >= last_change_ + delay_) {
    debounced_ = raw_;
    callback_(last_change_, raw_);
  }
  return reactor::kNever;
}

bool AdcPressed(double reading, double lower, double upper, double pullup) {
  const double v = std::clamp(reading, 0.00001, 0.99999);
  const double r = pullup * v / (1.0 - v);
  return lower < r && r < upper;
}

common::Result<std::shared_ptr<PrinterButtons>> PrinterButtons::New(const configfile::ConfigWrapper& config) {
  (void)TRY(config.GetPrinter()->LoadObject(config, "query_adc"));
  return std::shared_ptr<PrinterButtons>(new PrinterButtons(config.GetPrinter()));
}

common::Status PrinterButtons::RegisterDebounceButton(const std::string& pin, ButtonCallback callback,
                                                      const configfile::ConfigWrapper& config) {
  const double delay = TRY(config.GetFloat("debounce_delay", configfile::Default(0.0), configfile::Min(0.0)));
  pins::PrinterPins* pins_obj = TRY(extras::output_common::LookupPins(*printer_));
  auto params = TRY(pins_obj->LookupPin(pin, true, true));
  auto* mcu = dynamic_cast<mcu::MCU*>(params->Chip);
  if (mcu == nullptr || !mcu->IsSimulated()) {
    // The board firmware of this printer has no button scanning that could report a
    // digital pin; an analog button (analog_range) reads one instead.
    return common::Fail(errors::NewConfigError(
        "Digital buttons are not supported on chip '%s' (pin '%s'); use analog_range", params->ChipName, pin));
  }
  // A simulated microcontroller (print-time calculation) never reports a change: the
  // button stays released.
  digital_buttons_.push_back(std::make_unique<Debouncer>(printer_->GetReactor(), delay, std::move(callback)));
  return common::Ok();
}

common::Status PrinterButtons::RegisterDebounceADCButton(const std::string& pin, double lower, double upper,
                                                         double pullup, ButtonCallback callback,
                                                         const configfile::ConfigWrapper& config) {
  const double delay = TRY(config.GetFloat("debounce_delay", configfile::Default(0.0), configfile::Min(0.0)));
  auto it = adc_groups_.find(pin);
  if (it == adc_groups_.end()) {
    pins::PrinterPins* pins_obj = TRY(extras::output_common::LookupPins(*printer_));
    auto adc = std::dynamic_pointer_cast<mcu::ADCPin>(TRY(pins_obj->SetupPin("adc", pin)));
    if (!adc) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
    adc->SetupADCSample(kAdcReportTime, kAdcSampleTime, kAdcSampleCount, 1, 0.0, 1.0, 0);
    reactor::Reactor* reactor = printer_->GetReactor();
    std::weak_ptr<PrinterButtons> weak = weak_from_this();
    // Readings arrive on the link's receive thread; the buttons live on the reactor.
    adc->SetupADCCallback([weak, reactor, pin](const std::vector<mcu::ADCSample>& samples) {
      if (samples.empty()) return;
      const double reading = samples.back().Value;
      reactor->RegisterAsyncCallback([weak, pin, reading](double eventtime) {
        if (auto self = weak.lock()) self->HandleAdcReadings(pin, eventtime, reading);
        return value::Value();
      });
    });
    if (auto q = std::dynamic_pointer_cast<query_adc::QueryADC>(printer_->LookupObjectDefault("query_adc", nullptr))) {
      q->RegisterADC("adc_button:" + pin, adc);
    }
    it = adc_groups_.emplace(pin, AdcGroup{std::move(adc), {}}).first;
  }
  it->second.buttons.push_back(
      AdcButton{lower, upper, pullup, std::make_unique<Debouncer>(printer_->GetReactor(), delay, std::move(callback)),
                std::nullopt, 0, std::nullopt});
  return common::Ok();
}

void PrinterButtons::HandleAdcReadings(const std::string& pin, double eventtime, double reading) {
  auto it = adc_groups_.find(pin);
  if (it == adc_groups_.end()) return;
  for (AdcButton& b : it->second.buttons) {
    const bool pressed = AdcPressed(reading, b.lower, b.upper, b.pullup);
    if (b.candidate != pressed) {
      b.candidate = pressed;
      b.candidate_since = eventtime;
    }
    if (eventtime - b.candidate_since >= kAdcStableTime && b.reported != pressed) {
      b.reported = pressed;
      b.debouncer->Raw(eventtime, pressed ? 1 : 0);
    }
  }
}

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
