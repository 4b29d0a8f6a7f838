/*
 * Turns raw AHT replies into temperature and humidity, and supplies the chip's steps for the
 * polling base class. Init sends the model's set-up bytes and takes a first measurement; later
 * timer runs reach MakeMeasurement through Measure. Results travel in temp_ and humidity_, which
 * the base class reports, and clears on failure.
 */
#include "motionhost/internal/extras/aht10/aht10.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::aht10 {

using configfile::Default;
using configfile::Min;

namespace {
const bus::Bytes kMeasure = {0xAC, 0x33, 0x00};
const bus::Bytes kReset = {0xBA};
constexpr int kMaxBusyCycles = 5;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// Sensors keep a bare pointer to their model, so it lives in a function-local static that lasts
// until the program ends.
const AhtModel& Aht1x() {
  static const AhtModel kModel{"aht1x", {0xE1, 0x08, 0x00}, 0.04};
  return kModel;
}
const AhtModel& Aht2x() {
  static const AhtModel kModel{"aht2x", {0xBE, 0x08, 0x00}, 0.1};
  return kModel;
}
const AhtModel& Aht3x() {
  static const AhtModel kModel{"aht3x", {}, 0.1};
  return kModel;
}

// The caller must pass at least six bytes. Humidity and temperature are 20-bit numbers that share
// b[3]: its high half ends the first, its low half starts the second. For 1C 80 00 05 80 00,
// humidity is 0x800005 >> 4 = 524288, or 50 %, and temperature is 0x58000 = 360448, so 68.75 - 50
// = 18.75 °C.
AhtReading ConvertAht(const bus::Bytes& b) {
  const std::uint32_t raw_hum = (static_cast<std::uint32_t>(b[1]) << 16 | b[2] << 8 | b[3]) >> 4;
  const std::uint32_t raw_temp = (static_cast<std::uint32_t>(b[3]) & 0x0F) << 16 | b[4] << 8 | b[5];
  const double scale = 1048576.;
  return AhtReading{raw_temp * 200. / scale - 50.,
                    std::clamp(std::trunc(raw_hum * 100. / scale), 0., 100.)};
}

common::Result<std::shared_ptr<AHTBase>> AHTBase::New(const configfile::ConfigWrapper& config, const AhtModel* model) {
  return NewWithI2C(config, model, TRY(I2CFromConfig(config, 56)));
}

common::Result<std::shared_ptr<AHTBase>> AHTBase::NewWithI2C(const configfile::ConfigWrapper& config,
                                                             const AhtModel* model, std::shared_ptr<I2CDevice> i2c) {
  const double report_time = TRY(config.GetInt("aht10_report_time", Default(30), Min(5)));
  // Start takes shared and weak pointers to the object, so a shared_ptr must own it first; the
  // private constructor rules out make_shared.
  std::shared_ptr<AHTBase> s(
      new AHTBase(config.GetPrinter(), configfile::SectionLastWord(config.GetName()), std::move(i2c), report_time, model));
  RETURN_IF_ERROR(s->Start("aht10 " + s->name_));
  return s;
}

common::Status AHTBase::Init() {
  if (!model_->init.empty()) {
    // A failed write is only logged: the pause and first measurement still follow, and Init
    // returns Ok.
    if (!i2c_->I2CWrite(model_->init, true)) logging::Exceptionf("%s %s: Error sending init", model_->name, name_);
  }
  Pause(model_->init_pause);
  // Must be set before the measurement below, which refuses to touch the bus without it.
  init_sent_ = true;
  if (!MakeMeasurement()) return common::Ok();
  if (!is_calibrated_) logging::Warningf("%s: not calibrated, possible OTP fault", Prefix());
  logging::Infof("%s: successfully initialized, initial temp: %.3f, humidity: %.3f", Prefix(), temp_, humidity_);
  return common::Ok();
}

void AHTBase::SoftReset() {
  logging::Infof("%s: performing soft reset", Prefix());
  if (!i2c_->I2CWrite(kReset, true)) logging::Exceptionf("%s: Error sending soft reset", Prefix());
  Pause(0.02);
}

// Returns true only with fresh values in temp_ and humidity_. A busy chip or an absent or short
// response costs a cycle and triggers a new measurement, while an error from a bus call ends the
// attempt at once. Cycles 0 to 5 may trigger, so the reset comes after six fruitless tries.
bool AHTBase::MakeMeasurement() {
  if (!init_sent_) return false;
  for (int cycles = 0;; ++cycles) {
    if (cycles > kMaxBusyCycles) {
      logging::Warningf("%s: device reported busy after %d cycles, resetting device", Prefix(), kMaxBusyCycles);
      SoftReset();
      return false;
    }
    if (auto st = i2c_->I2CWrite(kMeasure, true); !st) {
      logging::Exceptionf("%s: exception encountered reading data: %s", Prefix(), st.error().Message());
      return false;
    }
    Pause(0.11);
    auto reply = i2c_->I2CRead({}, 6, true);
    if (!reply) {
      logging::Exceptionf("%s: exception encountered reading data: %s", Prefix(), reply.error().Message());
      return false;
    }
    // A transfer the bus reported as failed comes back without a response.
    if (!reply->contains("response")) {
      logging::Warningf("%s: received data from i2c_read is None", Prefix());
      continue;
    }
    const bus::Bytes data = ResponseBytes(*reply);
    if (data.size() < 6) {
      logging::Warningf("%s: received bytes less than expected: got %d, need 6", Prefix(), data.size());
      continue;
    }
    // Taken before the busy check, so a busy reply updates it too. Status 0x1C has 0x08 set and
    // 0x80 clear, so it is calibrated and ready; 0x9C has both set and goes round again.
    is_calibrated_ = (data[0] & 0x08) != 0;
    if ((data[0] & 0x80) != 0) continue;
    const AhtReading r = ConvertAht(data);
    temp_ = r.temp;
    humidity_ = r.humidity;
    return true;
  }
}

// Never yields false: a failed attempt becomes an error, so that Sample clears the readings
// instead of just waiting for the next period.
common::Result<bool> AHTBase::Measure() {
  if (!MakeMeasurement()) return common::Fail(common::Error("measurement failed"));
  return true;
}

std::string AHTBase::FailureMessage() const { return Prefix() + ": Error reading data"; }

std::string AHTBase::RangeMessage() const {
  return common::Sprintf("%s temperature %.1f outside range of %.1f:%.1f", Upper(model_->name), temp_, min_temp_,
                         max_temp_);
}

void Register() {
  printer::RegisterModule("aht10", printer::Module{SensorTypesLoader({{"AHT10", FactoryOf<AHTBase>(&Aht1x())},
                                                                      {"AHT1X", FactoryOf<AHTBase>(&Aht1x())},
                                                                      {"AHT2X", FactoryOf<AHTBase>(&Aht2x())},
                                                                      {"AHT3X", FactoryOf<AHTBase>(&Aht3x())}}),
                                                   nullptr});
}

}  // namespace zelto::extras::aht10
