/*
 * Drives the sensor through single-byte commands: a setup pass at connect and a pair of
 * conversions for each sample. Init resets the chip, compares its ID with the configured type and
 * writes the resolution bits. Measure takes its pauses from a table keyed by that type and
 * resolution, then stores the results in temp_ and humidity_. Temperature is measured first
 * because the humidity formula for some types needs it. Checksum errors are logged and keep the
 * old value, whereas bus errors during a sample are returned to the caller.
 */
#include "motionhost/internal/extras/htu21d/htu21d.h"

#include <algorithm>
#include <map>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::htu21d {

using configfile::Default;
using configfile::Min;

namespace {

// Listed in messages in this order.
const std::vector<std::pair<std::string, std::uint8_t>>& Resolutions() {
  // The values use only bits 7 and 0, the two that Init clears in the register before it merges
  // them in.
  static const std::vector<std::pair<std::string, std::uint8_t>> kResolutions = {
      {"TEMP14_HUM12", 0x00}, {"TEMP13_HUM10", 0x80}, {"TEMP12_HUM08", 0x01}, {"TEMP11_HUM11", 0x81}};
  return kResolutions;
}

// Conversion pauses (temperature, humidity) by type and resolution.
const std::map<std::string, std::map<std::string, std::pair<double, double>>>& Devices() {
  static const std::map<std::string, std::pair<double, double>> kSi = {{"TEMP14_HUM12", {0.11, 0.12}},
                                                                       {"TEMP13_HUM10", {0.7, 0.5}},
                                                                       {"TEMP12_HUM08", {0.4, 0.4}},
                                                                       {"TEMP11_HUM11", {0.3, 0.7}}};
  // Each type needs an entry for every name in Resolutions(), because Measure looks the resolution
  // up with at(), which throws on a missing key.
  static const std::map<std::string, std::map<std::string, std::pair<double, double>>> kDevices = {
      {"SI7013", kSi},
      {"SI7020", kSi},
      {"SI7021", kSi},
      {"SHT21",
       {{"TEMP14_HUM12", {0.85, 0.29}}, {"TEMP13_HUM10", {0.43, 0.9}}, {"TEMP12_HUM08", {0.22, 0.4}},
        {"TEMP11_HUM11", {0.11, 0.15}}}},
      {"HTU21D",
       {{"TEMP14_HUM12", {0.5, 0.16}}, {"TEMP13_HUM10", {0.25, 0.5}}, {"TEMP12_HUM08", {0.13, 0.3}},
        {"TEMP11_HUM11", {0.12, 0.8}}}},
  };
  return kDevices;
}

// Maps the first ID byte to a type name. The result serves only for log messages; timing and
// compensation follow the configured type.
std::string GuessDevice(std::uint8_t id) {
  static const std::map<std::uint8_t, std::string> kIds = {{0x0D, "SI7013"}, {0x14, "SI7020"}, {0x15, "SI7021"},
                                                            {0x31, "SHT21"},  {0x01, "SHT21"},  {0x32, "HTU21D"}};
  auto it = kIds.find(id);
  return it == kIds.end() ? "Unknown" : it->second;
}

}  // namespace

std::uint8_t Crc8(const bus::Bytes& data, std::uint8_t init) {
  std::uint8_t crc = init;
  for (std::uint8_t b : data) {
    crc ^= b;
    // Works from the top bit down: a set top bit is shifted out and 0x31 is mixed in, so 0x80
    // becomes 0x100 ^ 0x31 = 0x131, and the cast keeps 0x31.
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return crc;
}

// A raw value of 26682 gives 71.534442 - 46.85 = 24.684442 °C.
double ConvertTemperature(std::uint16_t raw) { return 0.002681 * raw - 46.85; }

double ConvertHumidity(std::uint16_t raw, const std::string& device, double temp) {
  // Bit 1 (the measurement type) reads inverted.
  double h = std::clamp((raw ^ 0x0002) * 0.001907 - 6., 0., 100.);
  if ((device == "SHT21" || device == "HTU21D") && temp > 0. && temp < 80.) {
    logging::Debugf("htu21d: Do temp compensation..");
    // At 24.684442 °C this adds -0.15 * 0.315558, about -0.047; above 25 °C the correction turns
    // positive.
    h += -0.15 * (25. - temp);
  }
  return h;
}

common::Result<std::shared_ptr<HTU21D>> HTU21D::New(const configfile::ConfigWrapper& config) {
  return NewWithI2C(config, TRY(aht10::I2CFromConfig(config, 64)));
}

// Takes the I2C device from the caller, which lets the tests pass in a fake bus.
common::Result<std::shared_ptr<HTU21D>> HTU21D::NewWithI2C(const configfile::ConfigWrapper& config,
                                                           std::shared_ptr<aht10::I2CDevice> i2c) {
  const bool hold_master = TRY(config.GetBoolean("htu21d_hold_master", Default(false)));
  const std::string resolution = TRY(config.Get("htu21d_resolution", Default("TEMP12_HUM08")));
  const auto& known = Resolutions();
  // An unknown name is refused here, so later code can rely on resolution_ being one of the
  // table's names.
  if (std::none_of(known.begin(), known.end(), [&](const auto& r) { return r.first == resolution; })) {
    std::string names;
    for (const auto& [name, bits] : known) names += (names.empty() ? "" : "|") + name;
    return common::Fail(errors::NewConfigError("Invalid HTU21D Resolution. Valid are %s", names));
  }
  const double report_time = TRY(config.GetInt("htu21d_report_time", Default(30), Min(5)));
  std::shared_ptr<HTU21D> s(
      new HTU21D(config.GetPrinter(), configfile::SectionLastWord(config.GetName()), std::move(i2c), report_time));
  s->hold_master_ = hold_master;
  s->resolution_ = resolution;
  // Required, without a default: it selects the row of pauses in Devices() and decides whether
  // humidity is compensated.
  s->device_id_ = TRY(config.Get("sensor_type"));
  // Comes after the settings are stored, since Init and Measure read them.
  RETURN_IF_ERROR(s->Start("htu21d " + s->name_));
  return s;
}

// Problems on the bus are logged and answered with Ok, so a sensor that does not respond does not
// make this step fail.
common::Status HTU21D::Init() {
  if (!i2c_->I2CWrite({0xFE}, true)) {
    logging::Exceptionf("htu21d: Error sending reset");
    return common::Ok();
  }
  // Gives the chip time to finish its reset before it is addressed again.
  Pause(0.15);
  auto id = i2c_->I2CRead({0xFC, 0xC9}, 3, true);
  if (!id) {
    logging::Exceptionf("htu21d: Error reading device ID");
    return common::Ok();
  }
  const bus::Bytes idb = aht10::ResponseBytes(*id);
  // Neither a short answer nor a bad checksum ends the setup; the resolution is still written
  // below.
  if (idb.size() < 3) {
    logging::Warningf("htu21d: Reading deviceId short response");
  } else {
    if (Crc8({idb[0], idb[1]}, 0) != idb[2]) logging::Warningf("htu21d: Reading deviceId !Checksum error!");
    const std::string guess = GuessDevice(idb[0]);
    if (guess == device_id_) {
      logging::Infof("htu21d: Found Device Type %s", guess);
    } else {
      logging::Warningf("htu21d: Unknown Device ID %#x ", static_cast<int>(idb[0]));
    }
    // The configured type stays in force either way.
    if (device_id_ != guess) logging::Warningf("htu21d: Found device %s. Forcing to type %s as config.", guess, device_id_);
  }
  auto reg = i2c_->I2CRead({0xE7}, 1, true);
  if (!reg) {
    logging::Exceptionf("htu21d: Error reading resolution register");
    return common::Ok();
  }
  const bus::Bytes regb = aht10::ResponseBytes(*reg);
  // Without the old register value its other bits could not be preserved, so nothing is written.
  if (regb.empty()) {
    logging::Warningf("htu21d: Reading resolution short response");
    return common::Ok();
  }
  std::uint8_t bits = 0;
  for (const auto& [name, b] : Resolutions()) {
    if (name == resolution_) bits = b;
  }
  // Keeps bits 1 to 6 and replaces bits 7 and 0: 0x3B with TEMP11_HUM11 gives 0x3A | 0x81 = 0xBB.
  const auto value = static_cast<std::uint8_t>((regb[0] & 0x7E) | bits);
  if (!i2c_->I2CWrite({0xE6, value}, true)) logging::Exceptionf("htu21d: Error writing resolution");
  logging::Infof("htu21d: Setting resolution to %s ", resolution_);
  return common::Ok();
}

// Reads without sending a register, because the command has already started the conversion. The
// bytes 0x68 0x3A form 26682; the flag tells whether the third byte matches their CRC. A mismatch
// is not an error here, but a failed read is.
common::Result<std::pair<std::uint16_t, bool>> HTU21D::ReadMeasurement() {
  const bus::Bytes b = TRY(aht10::ReadExactly(*i2c_, "htu21d", {}, 3));
  return std::make_pair(static_cast<std::uint16_t>(b[0] << 8 | b[1]), Crc8({b[0], b[1]}, 0) == b[2]);
}

common::Result<bool> HTU21D::Measure() {
  auto dev = Devices().find(device_id_);
  if (dev == Devices().end()) return common::Fail(common::Errorf("htu21d: unknown device %s", device_id_));
  const auto [temp_pause, hum_pause] = dev->second.at(resolution_);
  // The command byte depends on the hold mode, but the pause that follows is applied in both
  // modes.
  RETURN_IF_ERROR(i2c_->I2CWrite({static_cast<std::uint8_t>(hold_master_ ? 0xE3 : 0xF3)}, true));
  Pause(temp_pause);
  const auto [raw_temp, temp_ok] = TRY(ReadMeasurement());
  if (temp_ok) {
    temp_ = ConvertTemperature(raw_temp);
    logging::Debugf("htu21d: Temperature %.2f ", temp_);
  } else {
    logging::Warningf("htu21d: Checksum error on Temperature reading!");
  }
  RETURN_IF_ERROR(i2c_->I2CWrite({static_cast<std::uint8_t>(hold_master_ ? 0xE5 : 0xF5)}, true));
  Pause(hum_pause);
  const auto [raw_hum, hum_ok] = TRY(ReadMeasurement());
  if (hum_ok) {
    // temp_ is the reading from just above or, if its checksum failed, the last good one.
    humidity_ = ConvertHumidity(raw_hum, device_id_, temp_);
    logging::Debugf("htu21d: Humidity %.2f ", humidity_);
  } else {
    logging::Warningf("htu21d: Checksum error on Humidity reading!");
  }
  // Also true after a checksum error; only a failed transfer or an unknown type makes the sample
  // fail.
  return true;
}

std::string HTU21D::RangeMessage() const {
  return common::Sprintf("HTU21D temperature %0.1f outside range of %0.1f:%.01f", temp_, min_temp_, max_temp_);
}

void Register() {
  std::vector<std::pair<std::string, heaters::SensorFactory>> types;
  // Each name here needs a row in Devices(), or Measure would fail for that type.
  for (const char* type : {"SI7013", "SI7020", "SI7021", "SHT21", "HTU21D"}) {
    types.emplace_back(type, aht10::FactoryOf<HTU21D>());
  }
  printer::RegisterModule("htu21d", printer::Module{aht10::SensorTypesLoader(std::move(types)), nullptr});
}

}  // namespace zelto::extras::htu21d
