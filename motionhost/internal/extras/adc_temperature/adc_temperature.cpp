/*
 * Turns analog pin readings into temperatures for the heaters. Loading the module registers sensor
 * factories with the heaters object, from built-in tables or from a custom section's own table. A
 * factory, when run, builds a converter and a PrinterADCtoTemperature around it, which sets up the
 * pin and its diagnostics. Reports then pass through ADCCallback and the converter to the
 * temperature callback, while the diagnostics use the same converter to explain a range error.
 * SetupMinMax supplies the limits to both the pin and the diagnostics.
 */
#include "motionhost/internal/extras/adc_temperature/adc_temperature.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/error_mcu/error_mcu.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/query_adc/query_adc.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::adc_temperature {

common::Result<std::shared_ptr<HelperTemperatureDiagnostics>> HelperTemperatureDiagnostics::New(
    const configfile::ConfigWrapper& config, std::shared_ptr<mcu::ADCPin> pin,
    std::function<double(double)> calc_temp) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<HelperTemperatureDiagnostics> diag(
      new HelperTemperatureDiagnostics(config.GetName(), pin, std::move(calc_temp)));
  auto query = TRY(printer->LoadObject(config, "query_adc", configfile::ObjectPtr()));
  // Registration with query_adc and error_mcu is optional: a null object or one of another type
  // fails the cast and is skipped without an error.
  if (auto q = std::dynamic_pointer_cast<query_adc::QueryADC>(query)) q->RegisterADC(diag->name_, pin);
  auto errors = TRY(printer->LoadObject(config, "error_mcu", configfile::ObjectPtr()));
  if (auto e = std::dynamic_pointer_cast<extras::error_mcu::PrinterMCUError>(errors)) {
    // The handler stays with error_mcu, so it holds only a weak pointer; once the diagnostics are
    // gone it returns an empty text and false.
    std::weak_ptr<HelperTemperatureDiagnostics> weak = diag;
    e->AddClarify("ADC out of range", [weak](const std::string& msg, const value::Map& details) {
      auto self = weak.lock();
      return self ? self->ClarifyADCRange(msg, details) : std::pair<std::string, bool>{};
    });
  }
  return diag;
}

void HelperTemperatureDiagnostics::SetupDiagMinMax(double min_temp, double max_temp, double min_adc,
                                                   double max_adc) {
  hasDiagMinMax_ = true;
  minTemp_ = min_temp;
  maxTemp_ = max_temp;
  minADC_ = min_adc;
  maxADC_ = max_adc;
}

std::pair<std::string, bool> HelperTemperatureDiagnostics::ClarifyADCRange(const std::string&,
                                                                           const value::Map&) const {
  // An empty text with false means there is nothing to add. That is the answer before SetupMinMax
  // has run, for a sample time of 0, which is treated as no reading yet, and for a value inside
  // the limits.
  if (!hasDiagMinMax_) return {};
  const mcu::ADCSample last = mcuADC_->GetLastValue();
  if (last.Time == 0.) return {};
  // A value that compares with neither bound (not a number) counts as outside.
  if (last.Value >= minADC_ && last.Value <= maxADC_) return {};
  std::string temp_text = "?";
  // A conversion that throws must not lose the message: the text then shows "?" as the
  // temperature, and the failure is logged.
  try {
    temp_text = common::Sprintf("%.3f", calcTempCb_(last.Value));
  } catch (...) {
    logging::Exceptionf("Error in calc_temp callback");
  }
  return {common::Sprintf("Sensor '%s' temperature %s not in range %.3f:%.3f", name_, temp_text, minTemp_, maxTemp_),
          true};
}

common::Result<std::shared_ptr<mcu::ADCPin>> SetupAdcPin(const configfile::ConfigWrapper& config,
                                                         const std::string& pin_desc) {
  configfile::Printer* printer = config.GetPrinter();
  auto pins_obj = std::dynamic_pointer_cast<pins::PrinterPins>(TRY(printer->LookupObject("pins")));
  if (!pins_obj) return common::Fail(printer->ConfigError("Internal error: pins object has wrong type"));
  // The cast accepts any ADCPin, so a description such as "s:PA2" can also give a rescaled pin of
  // an adc_scaled section.
  auto pin = std::dynamic_pointer_cast<mcu::ADCPin>(TRY(pins_obj->SetupPin("adc", pin_desc)));
  if (!pin) return common::Fail(printer->ConfigError("Internal error: pin object has wrong type"));
  return pin;
}

common::Result<std::shared_ptr<PrinterADCtoTemperature>> PrinterADCtoTemperature::New(
    const configfile::ConfigWrapper& config, std::shared_ptr<ADCConverter> converter) {
  configfile::Printer* printer = config.GetPrinter();
  if (!std::dynamic_pointer_cast<pins::PrinterPins>(TRY(printer->LookupObject("pins")))) {
    return common::Fail(printer->ConfigError("Internal error: pins object has wrong type"));
  }
  std::shared_ptr<PrinterADCtoTemperature> sensor(new PrinterADCtoTemperature(printer, std::move(converter)));
  const std::string pin = TRY(config.Get("sensor_pin"));
  sensor->mcuADC_ = TRY(SetupAdcPin(config, pin));
  // The sensor owns the pin, so a shared pointer in the pin's callback would make the two keep
  // each other alive. Reports that arrive after the sensor is gone are ignored.
  std::weak_ptr<PrinterADCtoTemperature> weak = sensor;
  sensor->mcuADC_->SetupADCCallback([weak](const std::vector<mcu::ADCSample>& samples) {
    if (auto self = weak.lock()) self->ADCCallback(samples);
  });
  // The diagnostics belong to the sensor, so their callback captures the converter alone;
  // capturing the sensor would form an ownership cycle.
  std::shared_ptr<ADCConverter> conv = sensor->adcConvert_;
  sensor->diagHelper_ =
      TRY(HelperTemperatureDiagnostics::New(config, sensor->mcuADC_, [conv](double adc) { return conv->CalcTemp(adc); }));
  return sensor;
}

void PrinterADCtoTemperature::SetupCallback(heaters::TemperatureCallback callback) {
  // ADCCallback reads the callback under the same mutex, so it can be replaced while reports
  // arrive.
  std::lock_guard lock(callbackMu_);
  temperatureCallback_ = std::move(callback);
}

void PrinterADCtoTemperature::SetupMinMax(double min_temp, double max_temp) {
  // The pin checks raw values, so the temperature limits are converted first. If min_temp gives
  // 0.95 and max_temp gives 0.10, the pair is swapped to 0.10 and 0.95, because the lower bound
  // has to be the smaller number.
  const double a1 = adcConvert_->CalcADC(min_temp);
  const double a2 = adcConvert_->CalcADC(max_temp);
  // A falling converter (a thermistor) gives the larger adc value at min_temp.
  const double min_adc = a1 > a2 ? a2 : a1;
  const double max_adc = a1 > a2 ? a1 : a2;
  mcuADC_->SetupADCSample(kReportTime, kSampleTime, kSampleCount, 1, min_adc, max_adc, kRangeCheckCount);
  // The diagnostics get the same bounds as the pin, so their message judges a reading by the
  // limits that the pin was given.
  diagHelper_->SetupDiagMinMax(min_temp, max_temp, min_adc, max_adc);
}

common::Status PrinterADCtoTemperature::SetResistanceSamples(const heaters::ResistanceSamples& samples) {
  // Only a LinearResistance converter can take new samples; with any other the command fails and
  // the converter is left as it was.
  auto lr = std::dynamic_pointer_cast<LinearResistance>(adcConvert_);
  if (!lr) return common::Fail(printer_->CommandError("Sensor is not a resistance sensor"));
  return lr->SetSamples(samples);
}

void PrinterADCtoTemperature::ADCCallback(const std::vector<mcu::ADCSample>& samples) {
  if (samples.empty()) return;
  // Only the newest sample of a batch is converted and reported.
  const mcu::ADCSample& last = samples.back();
  const double temp = adcConvert_->CalcTemp(last.Value);
  heaters::TemperatureCallback cb;
  {
    std::lock_guard lock(callbackMu_);
    // The copy lets the callback run without the lock, so it may call SetupCallback itself without
    // a deadlock.
    cb = temperatureCallback_;
  }
  // The reading is dated at the end of its sampling burst.
  if (cb) cb(last.Time + kSampleTime * kSampleCount, temp);
}

namespace {

// The (temperature, value) pairs temperature<i>/<value><i> of a custom section, from 1
// until the first missing temperature.
common::Result<Samples> ReadCustomPairs(const configfile::ConfigWrapper& config, const std::string& value_name) {
  Samples out;
  for (int i = 1; i < 1000; ++i) {
    const std::string t_opt = common::Sprintf("temperature%d", i);
    // Numbering has to be without gaps: with temperature1, temperature2 and temperature4 only the
    // first two pairs are read. The loop stops at 999 pairs, and a failed read of either number
    // fails the whole table.
    if (!config.GetFileConfig().HasOption(config.GetName(), t_opt)) break;
    const double t = TRY(config.GetFloat(t_opt));
    const double v = TRY(config.GetFloat(common::Sprintf("%s%d", value_name, i)));
    out.emplace_back(t, v);
  }
  return out;
}

// The returned factory keeps its own copy of the table and can run many times; each run builds a
// new converter and sensor. Errors from LinearVoltage::New therefore appear when a sensor is
// created, not when the factory is registered.
heaters::SensorFactory VoltageFactory(Samples params) {
  return [params = std::move(params)](const configfile::ConfigWrapper& config) -> common::Result<heaters::SensorPtr> {
    auto conv = TRY(LinearVoltage::New(config, params));
    return TRY(PrinterADCtoTemperature::New(config, std::move(conv)));
  };
}

heaters::SensorFactory ResistanceFactory(Samples samples) {
  return [samples = std::move(samples)](const configfile::ConfigWrapper& config) -> common::Result<heaters::SensorPtr> {
    auto conv = TRY(LinearResistance::New(config, samples));
    return TRY(PrinterADCtoTemperature::New(config, std::move(conv)));
  };
}

}  // namespace

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto heaters = TRY(heaters::LoadHeaters(config));
  for (const DefaultSensor& s : DefaultVoltageSensors()) heaters->AddSensorFactory(s.Name, VoltageFactory(s.Samples));
  for (const DefaultSensor& s : DefaultResistanceSensors()) {
    heaters->AddSensorFactory(s.Name, ResistanceFactory(s.Samples));
  }
  // The module keeps no object of its own: its whole effect is the factories added to the heaters
  // object, so the result is null.
  return configfile::ObjectPtr();
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  const std::string name = heaters::JoinName(config.GetName());
  // A table with resistance1 is a resistance table, whatever else the section holds.
  heaters::SensorFactory factory;
  if (config.GetFileConfig().HasOption(config.GetName(), "resistance1")) {
    factory = ResistanceFactory(TRY(ReadCustomPairs(config, "resistance")));
  } else {
    factory = VoltageFactory(TRY(ReadCustomPairs(config, "voltage")));
  }
  // The table is read before this point, so a section with a bad number fails without registering
  // a sensor type.
  auto heaters = TRY(heaters::LoadHeaters(config));
  heaters->AddSensorFactory(name, std::move(factory));
  return configfile::ObjectPtr();
}

void Register() { printer::RegisterModule("adc_temperature", printer::Module{LoadConfig, LoadConfigPrefix}); }

}  // namespace zelto::adc_temperature
