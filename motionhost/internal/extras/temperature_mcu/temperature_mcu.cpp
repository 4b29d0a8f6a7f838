/*
 * Turns readings of a chip's built-in sensor into temperatures with a straight line whose two
 * coefficients are settled late. New reads the options and sets up the pin, the sample callback
 * and the diagnostics. HandleMCUIdentify then picks the line through ChipCalibration, lets
 * configured points override it and converts the temperature limits into an adc range. After that
 * ADCCallback converts samples with CalcTemp and forwards them. SetupMinMax has to run before the
 * identification, because the range is computed there. The line works on adc values as fractions
 * of full scale, 0 to 1.
 */
#include "motionhost/internal/extras/temperature_mcu/temperature_mcu.h"

#include <algorithm>

#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::temperature_mcu {

namespace {

constexpr std::uint32_t kRead16 = 1;
constexpr std::uint32_t kRead32 = 2;

// A fixed row: the sensor's volts at a reference temperature and its volts per °C, on
// a 3.3 V scale.
Calibration Fixed(double ref_temp, double volts, double volts_per_degree) {
  // The slope is in °C per full adc scale. For 27 °C at 0.706 V and -0.001721 V per °C it is about
  // -1917.5 and the base about 437.2; the adc value 0.706 / 3.3 = 0.214 then gives 27 °C again.
  Calibration c;
  c.slope = 3.3 / volts_per_degree;
  c.base = ref_temp - volts / 3.3 * c.slope;
  return c;
}

// Puts the line through (c1, 30 °C) and (c2, t2). With c1 = 0.2, c2 = 0.3 and t2 = 110 the slope
// is 800 and the base -130, so 0.2 maps to 30 and 0.3 to 110. The two values must differ, since
// their difference is the divisor.
Calibration TwoPoint(double c1, double c2, double t2) {
  Calibration c;
  c.slope = (t2 - 30.) / (c2 - c1);
  c.base = 30. - c1 * c.slope;
  return c;
}

// The scale is the full-scale count of the stored words, 4095 for 12 bits or 65535 for 16, and
// brings them to the 0 to 1 range that TwoPoint and CalcTemp share.
common::Result<Calibration> Stm32TwoPoint(const MemoryReader& read, std::uint32_t addr1, std::uint32_t addr2,
                                          double scale, double t2) {
  const double c1 = TRY(read(kRead16, addr1)) / scale;
  const double c2 = TRY(read(kRead16, addr2)) / scale;
  return TwoPoint(c1, c2, t2);
}

// Calibration words measured at 3.0 V.
common::Result<Calibration> Stm32G0(const MemoryReader& read) {
  // The factor 3.0 / 3.3 moves the words to the 3.3 V scale of the live readings: a full count of
  // 4095 becomes 0.909, not 1.
  const double c1 = TRY(read(kRead16, 0x1FFF75A8)) * 3.0 / (3.3 * 4095.);
  const double c2 = TRY(read(kRead16, 0x1FFF75CA)) * 3.0 / (3.3 * 4095.);
  return TwoPoint(c1, c2, 130.);
}

// Unpacks two adjacent 32-bit words holding a room and a hot measurement, each with a temperature,
// a reference voltage and a 12-bit adc count, and draws the line through both.
common::Result<Calibration> Samd21(const MemoryReader& read, std::uint32_t addr) {
  const std::uint32_t cal1 = TRY(read(kRead32, addr));
  const std::uint32_t cal2 = TRY(read(kRead32, addr + 4));
  auto bits = [](std::uint32_t v, int lo, int n) { return (v >> lo) & ((1u << n) - 1u); };
  // A signed thousandth of a volt stored as a byte.
  auto reference = [](std::uint32_t b) { return 1. - static_cast<double>(b < 0x80 ? b : 0x100 - b) / 1000.; };
  // Whole degrees and tenths sit in separate fields: low bits 0x419 give 0x19 = 25 and 4 tenths,
  // so 25.4 °C.
  const double room_temp = bits(cal1, 0, 8) + bits(cal1, 8, 4) / 10.;
  const double hot_temp = bits(cal1, 12, 8) + bits(cal1, 20, 4) / 10.;
  const double room_1v = reference(bits(cal1, 24, 8));
  const double hot_1v = reference(bits(cal2, 0, 8));
  const double room_adc = bits(cal2, 8, 12);
  const double hot_adc = bits(cal2, 20, 12);
  // Counts times the reference give volts, and dividing by 3.3 gives the fraction the live adc
  // would show: a full count at 1.0 V becomes 0.303.
  const double room_v = room_adc * room_1v / (3.3 * 4095.);
  const double hot_v = hot_adc * hot_1v / (3.3 * 4095.);
  Calibration c;
  c.slope = (hot_temp - room_temp) / (hot_v - room_v);
  c.base = room_temp - c.slope * room_v;
  return c;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

common::Result<Calibration> ChipCalibration(const std::string& t, const MemoryReader& read) {
  // In matching order: "stm32h723" before "stm32h7".
  if (StartsWith(t, "rp2")) return Fixed(27., 0.706, -0.001721);
  if (StartsWith(t, "sam3")) return Fixed(27., 0.8, 0.00265);
  if (StartsWith(t, "sam4")) return Fixed(27., 1.44, 0.0047);
  if (StartsWith(t, "same70")) return Fixed(25., 0.72, 0.00233);
  if (StartsWith(t, "samd21")) return Samd21(read, 0x00806030);
  if (StartsWith(t, "samd51") || StartsWith(t, "same5")) return Samd21(read, 0x00800100);
  if (StartsWith(t, "stm32f1")) return Fixed(25., 1.43, -0.0043);
  if (StartsWith(t, "stm32f2")) return Fixed(25., 0.76, 0.0025);
  if (StartsWith(t, "stm32f4")) return Stm32TwoPoint(read, 0x1FFF7A2C, 0x1FFF7A2E, 4095., 110.);
  if (StartsWith(t, "stm32f042") || StartsWith(t, "stm32f072")) {
    return Stm32TwoPoint(read, 0x1FFFF7B8, 0x1FFFF7C2, 4095., 110.);
  }
  // This family takes one stored word, the reading at 30 °C, and a fixed slope of about -767.4. A
  // word of 1706 is 0.4166 of full scale and gives a base of about 349.7.
  if (StartsWith(t, "stm32f070")) {
    Calibration c;
    c.slope = 3.3 / -0.0043;
    c.base = 30. - TRY(read(kRead16, 0x1FFFF7B8)) / 4095. * c.slope;
    return c;
  }
  if (StartsWith(t, "stm32g0") || StartsWith(t, "stm32g4") || StartsWith(t, "stm32l4")) return Stm32G0(read);
  if (StartsWith(t, "stm32h723")) return Stm32TwoPoint(read, 0x1FF1E820, 0x1FF1E840, 4095., 130.);
  if (StartsWith(t, "stm32h7")) return Stm32TwoPoint(read, 0x1FF1E820, 0x1FF1E840, 65535., 110.);
  return common::Fail(errors::NewConfigError("MCU temperature not supported on %s", t));
}

common::Result<std::shared_ptr<PrinterTemperatureMCU>> PrinterTemperatureMCU::New(
    const configfile::ConfigWrapper& config) {
  using configfile::Default;
  using configfile::Max;
  using configfile::Min;
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterTemperatureMCU> s(new PrinterTemperatureMCU(printer));
  const std::string mcu_name = TRY(config.Get("sensor_mcu", Default("mcu")));
  auto has = [&](const char* opt) { return config.GetFileConfig().HasOption(config.GetName(), opt); };
  // The second point is looked at only when the first is present, so hasTemp2_ implies hasTemp1_.
  if (has("sensor_temperature1")) {
    s->hasTemp1_ = true;
    s->temp1_ = TRY(config.GetFloat("sensor_temperature1"));
    s->adc1_ = TRY(config.GetFloat("sensor_adc1", Min(0.), Max(1.)));
    if (has("sensor_temperature2")) {
      s->hasTemp2_ = true;
      s->temp2_ = TRY(config.GetFloat("sensor_temperature2"));
      s->adc2_ = TRY(config.GetFloat("sensor_adc2", Min(0.), Max(1.)));
    }
  }
  s->mcuADC_ = TRY(adc_temperature::SetupAdcPin(config, mcu_name + ":ADC_TEMPERATURE"));
  std::weak_ptr<PrinterTemperatureMCU> weak = s;
  s->mcuADC_->SetupADCCallback([weak](const std::vector<mcu::ADCSample>& samples) {
    if (auto self = weak.lock()) self->ADCCallback(samples);
  });
  // The sensor owns the helper, so a shared pointer in this closure would keep the sensor alive
  // through its own member.
  PrinterTemperatureMCU* raw = s.get();
  s->diagHelper_ = TRY(adc_temperature::HelperTemperatureDiagnostics::New(
      config, s->mcuADC_, [raw](double adc) { return raw->CalcTemp(adc); }));
  // With debugoutput no identification handler is registered, so the sampling is set up here over
  // the full range 0 to 1 and with a range check count of 0.
  if (heaters::HasStartArg(*printer, "debugoutput")) {
    s->mcuADC_->SetupADCSample(adc_temperature::kReportTime, adc_temperature::kSampleTime,
                               adc_temperature::kSampleCount, 1, 0., 1., 0);
    return s;
  }
  printer->RegisterEventHandler("zelto:mcu_identify", heaters::EventHandlerOf([weak]() -> common::Status {
                                  auto self = weak.lock();
                                  return self ? self->HandleMCUIdentify() : common::Ok();
                                }));
  return s;
}

void PrinterTemperatureMCU::SetupCallback(heaters::TemperatureCallback callback) {
  std::lock_guard lock(callbackMu_);
  temperatureCallback_ = std::move(callback);
}

void PrinterTemperatureMCU::ADCCallback(const std::vector<mcu::ADCSample>& samples) {
  if (samples.empty()) return;
  const mcu::ADCSample& last = samples.back();
  const double temp = CalcTemp(last.Value);
  // The callback is copied under the lock and called outside it, so a callback that calls
  // SetupCallback itself cannot deadlock on the mutex.
  heaters::TemperatureCallback cb;
  {
    std::lock_guard lock(callbackMu_);
    cb = temperatureCallback_;
  }
  if (cb) cb(last.Time + adc_temperature::kSampleTime * adc_temperature::kSampleCount, temp);
}

common::Status PrinterTemperatureMCU::HandleMCUIdentify() {
  mcu::MCU* mcu = mcuADC_->GetMcu();
  auto query = TRY(mcu->LookupQueryCommand("debug_read order=%c addr=%u", "debug_result val=%u"));
  const auto constants = mcu->GetConstants();
  // Without a text constant "MCU" the type stays empty, matches no prefix, and ChipCalibration
  // returns its error.
  if (auto it = constants.find("MCU"); it != constants.end() && it->second.IsText()) mcuType_ = it->second.Text();
  MemoryReader read = [query](int order, std::uint32_t addr) -> common::Result<std::uint32_t> {
    auto params = TRY(query->Send({msgproto::Value(order), msgproto::Value(addr)}));
    return static_cast<std::uint32_t>(msgproto::ParamInt(params, "val"));
  };
  const Calibration cal = TRY(ChipCalibration(mcuType_, read));
  slope_ = cal.slope;
  baseTemperature_ = cal.base;
  logging::Infof("mcu_temperature '%s' nominal base=%.6f slope=%.6f", mcu->GetName(), baseTemperature_, slope_);
  // One point keeps the chip's slope and only shifts the base; two points replace both. 25 °C at
  // 0.25 and 105 °C at 0.35 give slope 800 and base -175. The chip calibration above must succeed
  // even then, since its error returns first.
  if (hasTemp1_) {
    if (hasTemp2_) slope_ = (temp2_ - temp1_) / (adc2_ - adc1_);
    baseTemperature_ = temp1_ - adc1_ * slope_;
  }
  // With a negative slope the lower temperature has the higher adc value, hence the sorting. For
  // base 437.2 and slope -1917.5, limits of 0 and 100 °C become 0.228 and 0.176, so the range is
  // 0.176 to 0.228.
  const double a1 = (minTemp_ - baseTemperature_) / slope_;
  const double a2 = (maxTemp_ - baseTemperature_) / slope_;
  const double min_adc = std::min(a1, a2), max_adc = std::max(a1, a2);
  mcuADC_->SetupADCSample(adc_temperature::kReportTime, adc_temperature::kSampleTime, adc_temperature::kSampleCount,
                          1, min_adc, max_adc, adc_temperature::kRangeCheckCount);
  diagHelper_->SetupDiagMinMax(minTemp_, maxTemp_, min_adc, max_adc);
  return common::Ok();
}

void Register() {
  printer::RegisterModule(
      "temperature_mcu", printer::Module{heaters::SensorTypeLoader(
                                "temperature_mcu",
                                [](const configfile::ConfigWrapper& owner) -> common::Result<heaters::SensorPtr> {
                                  return TRY(PrinterTemperatureMCU::New(owner));
                                }),
                            nullptr});
}

}  // namespace zelto::temperature_mcu
