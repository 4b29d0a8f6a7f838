/*
 * Rescales analog readings against two measured reference pins. New sets up both references
 * through ConfigPin and then registers the section as a pin chip, so that SetupPin can wrap pins
 * of the same microcontroller. Reference reports update the smoothed values under the section's
 * mutex; each report of a wrapped pin takes a snapshot of them in HandleCallback, is rescaled and
 * goes on to the pin's user. The wrapped pin guards its last sample and callback with a mutex of
 * its own.
 */
#include "motionhost/internal/extras/adc_scaled/adc_scaled.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/format.h"
#include "motionhost/internal/extras/query_adc/query_adc.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::adc_scaled {
namespace {

common::Result<pins::PrinterPins*> PinRegistry(configfile::Printer* printer) {
  auto* pins = dynamic_cast<pins::PrinterPins*>(TRY(printer->LookupObject("pins")).get());
  if (pins == nullptr) return common::Fail(printer->ConfigError("Internal error: pins object has wrong type"));
  return pins;
}

common::Status RegisterWithQueryADC(const configfile::ConfigWrapper& config, const std::string& name,
                                    pins::PinObjectPtr pin) {
  configfile::Printer* printer = config.GetPrinter();
  auto obj = TRY(printer->LoadObject(config, "query_adc"));
  auto query = std::dynamic_pointer_cast<query_adc::QueryADC>(obj);
  if (!query) return common::Fail(printer->ConfigError("Internal error: query_adc object has wrong type"));
  query->RegisterADC(name, std::move(pin));
  return common::Ok();
}

}  // namespace

common::Result<std::shared_ptr<PrinterADCScaled>> PrinterADCScaled::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::istringstream words(config.GetName());
  std::string first, second;
  // The second word is the chip name, so "adc_scaled s" offers its pins as "s:PIN". A bare
  // "adc_scaled" leaves it empty and is refused.
  words >> first >> second;
  if (second.empty()) return common::Fail(printer->ConfigError("adc_scaled section must have a name"));
  std::shared_ptr<PrinterADCScaled> self(new PrinterADCScaled(printer, second));
  self->mcuVref_ = TRY(self->ConfigPin(config, "vref_pin", true));
  self->mcuVssa_ = TRY(self->ConfigPin(config, "vssa_pin", false));
  const double smooth = TRY(config.GetFloat("smooth_time", configfile::Default(2.0), configfile::Above(0.)));
  self->invSmoothTime_ = 1. / smooth;
  self->mcu_ = self->mcuVref_->GetMcu();
  // SetupPin creates every scaled pin on the chip taken from vref, so a vssa on another
  // microcontroller would not describe the reference of those pins.
  if (self->mcuVssa_->GetMcu() != self->mcu_) {
    return common::Fail(printer->ConfigError("vref and vssa must be on same mcu"));
  }
  pins::PrinterPins* pins = TRY(PinRegistry(printer));
  // Registration comes last, so pins can be requested under this name only after both references
  // and the smoothing time have been accepted.
  RETURN_IF_ERROR(pins->RegisterChip(self->name_, self.get()));
  return self;
}

common::Result<std::shared_ptr<mcu::ADCPin>> PrinterADCScaled::ConfigPin(const configfile::ConfigWrapper& config,
                                                                         const std::string& option, bool vref) {
  const std::string desc = TRY(config.Get(option));
  pins::PrinterPins* pins = TRY(PinRegistry(printer_));
  pins::PinParamsPtr params = TRY(pins->LookupPin(desc, false, false));
  pins::PinObjectPtr obj = TRY(params->Chip->SetupPin("adc", *params));
  auto pin = std::dynamic_pointer_cast<mcu::ADCPin>(obj);
  if (!pin) return common::Fail(printer_->ConfigError("Internal error: pin object has wrong type"));
  // Only vref sets the chip that SetupPin uses later; New makes sure that vssa belongs to the same
  // microcontroller.
  if (vref) mcuChip_ = params->Chip;
  // The object lives as long as the printer objects, which outlive the pins' reports.
  pin->SetupADCCallback([this, vref](const std::vector<mcu::ADCSample>& s) {
    if (vref) {
      VrefCallback(s);
    } else {
      VssaCallback(s);
    }
  });
  // The references keep this fixed setup whatever a scaled pin's user asks for; MCUScaledADC
  // passes the user's parameters to its own pin only.
  pin->SetupADCSample(0.3, 0.001, 8, 1, 0.0, 1.0, 0);
  RETURN_IF_ERROR(RegisterWithQueryADC(config, name_ + ":" + (vref ? "vref" : "vssa"), pin));
  return pin;
}

common::Result<pins::PinObjectPtr> PrinterADCScaled::SetupPin(const std::string& pin_type,
                                                              const pins::PinParams& params) {
  if (pin_type != "adc") return common::Fail(printer_->ConfigError("adc_scaled only supports adc pins"));
  pins::PinParams own = params;
  // The copy keeps the pin's name and other parameters but points at the microcontroller's chip,
  // which creates the real pin.
  own.Chip = mcuChip_;
  pins::PinObjectPtr obj = TRY(mcuChip_->SetupPin("adc", own));
  auto pin = std::dynamic_pointer_cast<mcu::ADCPin>(obj);
  if (!pin) return common::Fail(printer_->ConfigError("Internal error: pin object has wrong type"));
  // ConfigPin has already loaded query_adc for the references, so a plain lookup is enough here.
  auto query = std::dynamic_pointer_cast<query_adc::QueryADC>(printer_->LookupObjectDefault("query_adc", nullptr));
  if (!query) return common::Fail(printer_->ConfigError("Internal error: query_adc object has wrong type"));
  // The unwrapped pin is what gets registered, so query_adc holds the raw input under the scaled
  // name, such as "s:PA2".
  query->RegisterADC(name_ + ":" + params.Pin, pin);
  return pins::PinObjectPtr(std::make_shared<MCUScaledADC>(this, std::move(pin)));
}

mcu::ADCSample PrinterADCScaled::CalcSmooth(double time, double value, const mcu::ADCSample& last) const {
  // With smooth_time 2, a stored 0.9 at time 1.0 and a reading of 0.5 at 1.5 give a factor of 0.25
  // and a result of 0.8. At time 5.0 the factor would be 2; the cap makes it 1, so the result is
  // 0.5 and does not overshoot.
  const double factor = std::min(1., (time - last.Time) * invSmoothTime_);
  return {time, last.Value + factor * (value - last.Value)};
}

void PrinterADCScaled::Smooth(const std::vector<mcu::ADCSample>& samples, mcu::ADCSample& stored, bool& seen) {
  if (samples.empty()) return;
  std::lock_guard lock(mu_);
  // Only the newest sample of a batch counts. The mutex is held across reading and replacing the
  // stored sample, so GetReferences cannot see a half-written one.
  stored = CalcSmooth(samples.back().Time, samples.back().Value, stored);
  seen = true;
}

void PrinterADCScaled::VrefCallback(const std::vector<mcu::ADCSample>& samples) { Smooth(samples, lastVref_, vrefSeen_); }
void PrinterADCScaled::VssaCallback(const std::vector<mcu::ADCSample>& samples) { Smooth(samples, lastVssa_, vssaSeen_); }

PrinterADCScaled::References PrinterADCScaled::GetReferences() const {
  std::lock_guard lock(mu_);
  return {lastVref_, lastVssa_, vrefSeen_ && vssaSeen_};
}

void PrinterADCScaled::ReportReferenceFault() {
  {
    std::lock_guard lock(mu_);
    if (faultReported_) return;
    // The flag is set under the lock, but the shutdown is requested after its release, so no
    // outside code runs while the mutex is held.
    faultReported_ = true;
  }
  const std::string msg = common::Sprintf("adc_scaled %s: vref and vssa readings are equal", name_);
  if (auto* printer = dynamic_cast<printer::Printer*>(printer_)) printer->InvokeAsyncShutdown(msg, value::Value());
}

void MCUScaledADC::SetupADCCallback(mcu::ADCCallback callback) {
  {
    // The user's callback is stored before the pin's own is installed, so the first report already
    // finds it.
    std::lock_guard lock(mu_);
    callback_ = std::move(callback);
  }
  mcuADC_->SetupADCCallback([this](const std::vector<mcu::ADCSample>& s) { HandleCallback(s); });
}

mcu::ADCSample MCUScaledADC::GetLastValue() const {
  std::lock_guard lock(mu_);
  return lastState_;
}

void MCUScaledADC::HandleCallback(const std::vector<mcu::ADCSample>& samples) {
  // One snapshot serves the whole batch, so all its samples are scaled by the same references.
  const PrinterADCScaled::References refs = main_->GetReferences();
  if (!refs.ready || samples.empty()) return;
  const double span = refs.vref.Value - refs.vssa.Value;
  // This also catches references that are infinite or not a number. The batch is dropped, and the
  // last value stays as it was.
  if (!(std::isfinite(span) && span != 0.)) {
    main_->ReportReferenceFault();
    return;
  }
  std::vector<mcu::ADCSample> scaled;
  scaled.reserve(samples.size());
  // With vref 0.9 and vssa 0.1 the span is 0.8: a reading of 0.5 becomes 0.5, and 0.95 becomes
  // 1.0625, since results are not clipped to 0..1.
  for (const mcu::ADCSample& s : samples) scaled.push_back({s.Time, (s.Value - refs.vssa.Value) / span});
  mcu::ADCCallback cb;
  {
    std::lock_guard lock(mu_);
    lastState_ = scaled.back();
    // The callback is copied and then called without the lock, so it may itself call GetLastValue
    // or SetupADCCallback.
    cb = callback_;
  }
  if (cb) cb(scaled);
}

void Register() {
  // A bare "adc_scaled" section reaches the constructor too, which refuses it by name.
  auto load = [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
    return TRY(PrinterADCScaled::New(config));
  };
  printer::RegisterModule("adc_scaled", printer::Module{load, load});
}

}  // namespace zelto::extras::adc_scaled
