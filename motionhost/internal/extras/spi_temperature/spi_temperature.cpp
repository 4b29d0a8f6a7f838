#include "motionhost/internal/extras/spi_temperature/spi_temperature.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::spi_temperature {

using configfile::Above;
using configfile::Default;

namespace {

constexpr double kReportTime = 0.3;
constexpr int kMaxInvalidCount = 3;
constexpr const char* kResultFormat = "thermocouple_result oid=%c next_clock=%u value=%u fault=%c";

// x + 0.5 truncated toward zero, limited to 0..max.
std::uint32_t CheckValue(double x, std::uint32_t max) {
  const double v = std::trunc(x + 0.5);
  if (v < 0.) return 0;
  if (v > max) return max;
  return static_cast<std::uint32_t>(v);
}

// A field of `bits` bits in two's complement.
std::int64_t Signed(std::uint32_t field, int bits) {
  const std::int64_t v = field & ((1u << bits) - 1);
  return (v & (std::int64_t{1} << (bits - 1))) ? v - (std::int64_t{1} << bits) : v;
}

// The texts of the set bits, in table order.
std::vector<std::string> Bits(std::uint32_t fault, std::initializer_list<std::pair<std::uint32_t, const char*>> table) {
  std::vector<std::string> out;
  for (auto [bit, text] : table) {
    if (fault & bit) out.emplace_back(text);
  }
  return out;
}

// Callendar–Van Dusen coefficients at or above 0 °C.
constexpr double kA = 3.9083e-3, kB = -5.775e-7;

// The decimal text a choice maps to; the default comes back unmapped from the reader.
common::Result<int> ChoiceNumber(const configfile::ConfigWrapper& config, const char* option,
                                 const configfile::ChoiceMap& choices, const char* def) {
  std::string v = TRY(config.GetChoice(option, choices, Default(def)));
  if (choices.contains(v) && v == def) v = choices.at(v);
  return std::stoi(v);
}

}  // namespace

SensorOps Max6675Ops() {
  return SensorOps{
      [](std::uint32_t raw) { return static_cast<double>(Signed(raw >> 3, 14)) * 0.25; },
      [](double temp) { return CheckValue(temp * 4., 8191) << 3; },
      [](std::uint32_t f) {
        return Bits(f, {{0x02, "Max6675 : Device ID error"}, {0x04, "Max6675 : Thermocouple Open Fault"}});
      }};
}

SensorOps Max31855Ops() {
  return SensorOps{
      [](std::uint32_t raw) { return static_cast<double>(Signed(raw >> 18, 14)) * 0.25; },
      [](double temp) { return CheckValue(temp * 4., 8191) << 18; },
      [](std::uint32_t f) {
        return Bits(f, {{0x01, "MAX31855 : Open Circuit"}, {0x02, "MAX31855 : Short to GND"}, {0x04, "MAX31855 : Short to Vcc"}});
      }};
}

SensorOps Max31856Ops() {
  return SensorOps{
      [](std::uint32_t raw) { return static_cast<double>(Signed(raw >> 5, 19)) * 0.0078125; },
      [](double temp) { return CheckValue(temp * 128., 262143) << 5; },
      [](std::uint32_t f) {
        return Bits(f, {{0x80, "Max31856: Cold Junction Range Fault"},
                        {0x40, "Max31856: Thermocouple Range Fault"},
                        {0x20, "Max31856: Cold Junction High Fault"},
                        {0x10, "Max31856: Cold Junction Low Fault"},
                        {0x08, "Max31856: Thermocouple High Fault"},
                        {0x04, "Max31856: Thermocouple Low Fault"},
                        {0x02, "Max31856: Over/Under Voltage Fault"},
                        {0x01, "Max31856: Thermocouple Open Fault"}});
      }};
}

SensorOps Max31865Ops(double nominal_r, double reference_r) {
  const double k = reference_r / 32768. / nominal_r;
  return SensorOps{
      [k](std::uint32_t raw) {
        const double r = static_cast<double>(raw >> 1) * k;
        return (std::sqrt(1.527480889e-5 - (-2.31e-6) * (1. - r)) - 0.0039083) / (-1.155e-6);
      },
      [k](double temp) {
        const double t = std::min(temp, 1768.3);
        const double r = 1. + kA * t + kB * t * t;
        return CheckValue(r / k, 32767) << 1;
      },
      [](std::uint32_t f) {
        auto out = Bits(f, {{0x80, "Max31865 RTD input is disconnected"},
                            {0x40, "Max31865 RTD input is shorted"},
                            {0x20, "Max31865 VREF- is greater than 0.85 * VBIAS, FORCE- open"},
                            {0x10, "Max31865 VREF- is less than 0.85 * VBIAS, FORCE- open"},
                            {0x08, "Max31865 VRTD- is less than 0.85 * VBIAS, FORCE- open"},
                            {0x04, "Max31865 Overvoltage or undervoltage fault"}});
        if ((f & 0xFC) == 0) out.emplace_back("Max31865 Unspecified error");
        return out;
      }};
}

common::Result<bus::Bytes> SetupBytes(const configfile::ConfigWrapper& config, const std::string& chip) {
  if (chip == "MAX31856") {
    static const configfile::ChoiceMap kTypes = {{"B", "0"}, {"E", "1"}, {"J", "2"}, {"K", "3"},
                                                 {"N", "4"}, {"R", "5"}, {"S", "6"}, {"T", "7"}};
    static const configfile::ChoiceMap kAveraging = {{"1", "0"}, {"2", "16"}, {"4", "32"}, {"8", "48"}, {"16", "112"}};
    const int tc = TRY(ChoiceNumber(config, "tc_type", kTypes, "K"));
    const bool filter = TRY(config.GetBoolean("tc_use_50Hz_filter", Default(false)));
    const int averaging = TRY(ChoiceNumber(config, "tc_averaging_count", kAveraging, "1"));
    // CR0 (automatic conversion), CR1, then the fault mask.
    return bus::Bytes{0x80, static_cast<std::uint8_t>(0x80 | (filter ? 0x01 : 0x00)),
                      static_cast<std::uint8_t>(averaging | tc), 0x03};
  }
  if (chip == "MAX31865") {
    const int wires = TRY(config.GetInt("rtd_num_of_wires", Default(2)));
    const bool filter = TRY(config.GetBoolean("rtd_use_50Hz_filter", Default(false)));
    // Bias on, automatic conversion, fault-status clear.
    return bus::Bytes{0x80, static_cast<std::uint8_t>(0xC2 | (filter ? 0x01 : 0x00) | (wires == 3 ? 0x10 : 0x00))};
  }
  return bus::Bytes{};
}

common::Result<std::shared_ptr<SensorBase>> SensorBase::New(const configfile::ConfigWrapper& config,
                                                            const std::string& chip) {
  std::shared_ptr<SensorBase> s(new SensorBase());
  s->chip_ = chip;
  if (chip == "MAX6675") s->ops_ = Max6675Ops();
  if (chip == "MAX31855") s->ops_ = Max31855Ops();
  if (chip == "MAX31856") s->ops_ = Max31856Ops();
  if (chip == "MAX31865") {
    const double nominal = TRY(config.GetFloat("rtd_nominal_r", Default(100.), Above(0.)));
    const double reference = TRY(config.GetFloat("rtd_reference_r", Default(430.), Above(0.)));
    s->ops_ = Max31865Ops(nominal, reference);
  }
  s->setup_ = TRY(SetupBytes(config, chip));
  const int mode = chip == "MAX31856" || chip == "MAX31865" ? 1 : 0;
  s->spi_ = TRY(bus::NewMCUSPIFromConfig(config, mode, {bus::SPIPinOption("sensor_pin"), bus::SPIDefaultSpeed(4000000)}));
  if (!s->setup_.empty()) s->spi_->SPISend(s->setup_);
  s->mcu_ = s->spi_->GetMcu();
  if (s->mcu_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  s->oid_ = s->mcu_->CreateOid();
  std::weak_ptr<SensorBase> weak = s;
  s->mcu_->RegisterSerialResponse(
      [weak](const msgproto::Params& params) {
        if (auto self = weak.lock()) self->HandleResponse(params);
      },
      kResultFormat, s->oid_);
  s->mcu_->RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  return s;
}

void SensorBase::SetupCallback(heaters::TemperatureCallback callback) {
  std::lock_guard lock(callback_mu_);
  callback_ = std::move(callback);
}

void SensorBase::SetupMinMax(double min_temp, double max_temp) {
  min_sample_ = ops_.calc_adc(min_temp);
  max_sample_ = ops_.calc_adc(max_temp);
  if (max_sample_ < min_sample_) std::swap(min_sample_, max_sample_);
}

common::Status SensorBase::BuildConfig() {
  mcu_->AddConfigCmd(
      common::Sprintf("config_thermocouple oid=%d spi_oid=%d thermocouple_type=%s", oid_, spi_->GetOID(), chip_));
  report_clock_ = mcu_->SecondsToClock(kReportTime);
  mcu_->AddConfigCmd(common::Sprintf(
                         "query_thermocouple oid=%d clock=%d rest_ticks=%d min_value=%d max_value=%d max_invalid_count=%d",
                         oid_, mcu_->GetQuerySlot(oid_), report_clock_, min_sample_, max_sample_, kMaxInvalidCount),
                     true);
  return common::Ok();
}

// On the receive task.
void SensorBase::HandleResponse(const msgproto::Params& params) {
  const auto fault = static_cast<std::uint32_t>(msgproto::ParamInt(params, "fault"));
  const auto value = static_cast<std::uint32_t>(msgproto::ParamInt(params, "value"));
  if (fault != 0) {
    for (const std::string& text : ops_.fault_texts(fault)) logging::Warningf("%s", text);
    // Writing the configuration again clears the MAX31865's fault status; the write is
    // the reactor's.
    if (chip_ == "MAX31865" && mcu_->GetPrinter() != nullptr) {
      std::weak_ptr<SensorBase> weak = weak_from_this();
      mcu_->GetPrinter()->GetReactor()->RegisterAsyncCallback([weak](double) {
        if (auto self = weak.lock()) self->spi_->SPISend(self->setup_);
        return value::Value();
      });
    }
    return;
  }
  const double temp = ops_.calc_temp(value);
  const std::uint64_t next_clock =
      mcu_->Clock32ToClock64(static_cast<std::uint32_t>(msgproto::ParamInt(params, "next_clock")));
  const double read_time = mcu_->ClockToPrintTime(next_clock - report_clock_);
  heaters::TemperatureCallback cb;
  {
    std::lock_guard lock(callback_mu_);
    cb = callback_;
  }
  if (cb) cb(read_time, temp);
}

void Register() {
  printer::RegisterModule(
      "spi_temperature",
      printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                        auto heaters = TRY(heaters::LoadHeaters(config));
                        for (const char* chip : {"MAX6675", "MAX31855", "MAX31856", "MAX31865"}) {
                          heaters->AddSensorFactory(
                              chip, [chip](const configfile::ConfigWrapper& c) -> common::Result<heaters::SensorPtr> {
                                return TRY(SensorBase::New(c, chip));
                              });
                        }
                        return configfile::ObjectPtr();
                      },
                      nullptr});
}

}  // namespace zelto::extras::spi_temperature
