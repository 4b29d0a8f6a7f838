/*
 * Drives the sensor over I2C: Init resets the chip and starts its periodic mode, and Measure then
 * turns the latest six-byte result into a temperature and a humidity. Each value travels as two
 * data bytes and a checksum, which Crc8 verifies before the stored reading is replaced. Bus
 * trouble during Init is only logged, while in Measure it is returned as an error after the
 * retries in Fetch.
 */
#include "motionhost/internal/extras/sht3x/sht3x.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::sht3x {

using configfile::Default;
using configfile::Min;

std::uint8_t Crc8(const bus::Bytes& data) {
  std::uint8_t crc = 0xFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    // The shift is done in int, so the cast is what drops the ninth bit: 0xFF becomes 0x1FE, then
    // 0x1CF after the XOR, and 0xCF is kept.
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return crc;
}

common::Result<std::shared_ptr<SHT3X>> SHT3X::New(const configfile::ConfigWrapper& config) {
  return NewWithI2C(config, TRY(aht10::I2CFromConfig(config, 68)));
}

common::Result<std::shared_ptr<SHT3X>> SHT3X::NewWithI2C(const configfile::ConfigWrapper& config,
                                                         std::shared_ptr<aht10::I2CDevice> i2c) {
  const double report_time = TRY(config.GetInt("sht3x_report_time", Default(1), Min(1)));
  std::shared_ptr<SHT3X> s(
      new SHT3X(config.GetPrinter(), configfile::SectionLastWord(config.GetName()), std::move(i2c), report_time));
  s->device_id_ = TRY(config.Get("sensor_type"));
  RETURN_IF_ERROR(s->Start("sht3x " + s->name_));
  return s;
}

value::Value SHT3X::GetStatus(double) {
  return value::Map{{"temperature", heaters::RoundTemp(temp_)},
                    {"humidity", std::nearbyint(humidity_ * 10.) / 10.}};
}

// The break comes first so that a chip still measuring from an earlier session is stopped before
// the reset. Failed writes do not end the sequence, but a failed or short status read returns
// before periodic mode is requested. A wrong status checksum only warns.
common::Status SHT3X::Init() {
  if (!i2c_->I2CWrite({0x30, 0x93}, true)) logging::Exceptionf("sht3x: Error sending break command");
  Pause(0.0015);
  if (!i2c_->I2CWrite({0x30, 0xA2}, true)) logging::Exceptionf("sht3x: Error sending soft reset");
  Pause(0.0015);
  auto status = i2c_->I2CRead({0xF3, 0x2D}, 3, true);
  if (!status) {
    logging::Exceptionf("sht3x: Error reading status");
    return common::Ok();
  }
  const bus::Bytes b = aht10::ResponseBytes(*status);
  if (b.size() < 3) {
    logging::Warningf("sht3x: Reading status - short response");
    return common::Ok();
  }
  if (Crc8({b[0], b[1]}) != b[2]) logging::Warningf("sht3x: Reading status - checksum error!");
  if (!i2c_->I2CWrite({0x22, 0x36}, true)) logging::Exceptionf("sht3x: Error enabling periodic mode");
  Pause(0.0155);
  return common::Ok();
}

common::Result<bus::Bytes> SHT3X::Fetch() {
  common::Status last = common::Ok();
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto reply = i2c_->I2CRead({0xE0, 0x00}, 6, false);
    if (reply) {
      bus::Bytes b = aht10::ResponseBytes(*reply);
      if (b.size() < 6) return common::Fail(common::Error("sht3x: short response"));
      return b;
    }
    last = common::Fail(reply.error());
    Pause(0.5);
  }
  return common::Fail(last.error());
}

// The two halves are checked separately: a bad checksum leaves that value at its previous reading
// while the other can still be updated.
common::Result<bool> SHT3X::Measure() {
  const bus::Bytes b = TRY(Fetch());
  if (Crc8({b[0], b[1]}) == b[2]) {
    // Raw 0x6666 is 26214, or 0.4 of full scale, which gives 70 - 45 = 25 degrees.
    temp_ = 175. * (b[0] << 8 | b[1]) / 65535. - 45.;
    logging::Debugf("sht3x: Temperature %.2f ", temp_);
  } else {
    logging::Warningf("sht3x: Checksum error on Temperature reading!");
  }
  if (Crc8({b[3], b[4]}) == b[5]) {
    humidity_ = 100. * (b[3] << 8 | b[4]) / 65535.;
    logging::Debugf("sht3x: Humidity %.2f ", humidity_);
  } else {
    logging::Warningf("sht3x: Checksum error on Humidity reading!");
  }
  return true;
}

std::string SHT3X::RangeMessage() const {
  return common::Sprintf("sht3x: temperature %0.1f outside range of %0.1f:%.01f", temp_, min_temp_, max_temp_);
}

void Register() {
  printer::RegisterModule("sht3x",
                          printer::Module{aht10::SensorTypesLoader({{"SHT3X", aht10::FactoryOf<SHT3X>()}}), nullptr});
}

}  // namespace zelto::extras::sht3x
