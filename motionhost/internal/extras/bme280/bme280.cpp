/*
 * Identifies a Bosch environment sensor over I2C, sets it up and turns its raw results into
 * temperature, pressure, humidity and gas resistance. Init() reads the chip identifier, resets the
 * chip and hands over to SetUpChip(), which picks the register map, loads the calibration into
 * dig_ and writes the operating mode. Measure() then runs the sampling routine for chip_type_. The
 * register map, calibration and t_fine_ are shared state: register names resolve through regs_,
 * and pressure needs the t_fine_ of a temperature conversion, so temperature is converted first. A
 * failing sample leaves its message and clearing flags for FailureMessage() and ClearReadings().
 */
#include "motionhost/internal/extras/bme280/bme280.h"

#include <cmath>
#include <tuple>

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::bme280 {

using configfile::Default;
using Regs = std::map<std::string, std::uint8_t>;

namespace {

// The maps share names such as CAL_1 and STATUS, so one call reaches the right address once regs_
// points at the chip's map. A name used for a chip must exist in its map, since the lookup throws
// on a missing key.
const Regs kBme280Regs = {{"RESET", 0xE0},        {"CTRL_HUM", 0xF2},     {"STATUS", 0xF3},      {"CTRL_MEAS", 0xF4},
                          {"CONFIG", 0xF5},       {"PRESSURE_MSB", 0xF7}, {"PRESSURE_LSB", 0xF8}, {"PRESSURE_XLSB", 0xF9},
                          {"TEMP_MSB", 0xFA},     {"TEMP_LSB", 0xFB},     {"TEMP_XLSB", 0xFC},   {"HUM_MSB", 0xFD},
                          {"HUM_LSB", 0xFE},      {"CAL_1", 0x88},        {"CAL_2", 0xE1}};
// Here the most significant byte has the highest address of its group, the reverse of the BME280
// map.
const Regs kBmp388Regs = {{"CMD", 0x7E},       {"STATUS", 0x03},     {"PWR_CTRL", 0x1B},   {"OSR", 0x1C},
                          {"ORD", 0x1D},       {"INT_CTRL", 0x19},   {"CAL_1", 0x31},      {"TEMP_MSB", 0x09},
                          {"TEMP_LSB", 0x08},  {"TEMP_XLSB", 0x07},  {"PRESS_MSB", 0x06},  {"PRESS_LSB", 0x05},
                          {"PRESS_XLSB", 0x04}};
const Regs kBme680Regs = {{"RESET", 0xE0},         {"CTRL_HUM", 0x72},       {"CTRL_GAS_1", 0x71},
                          {"CTRL_GAS_0", 0x70},    {"GAS_WAIT_0", 0x64},     {"RES_HEAT_0", 0x5A},
                          {"IDAC_HEAT_0", 0x50},   {"STATUS", 0x73},         {"EAS_STATUS_0", 0x1D},
                          {"CTRL_MEAS", 0x74},     {"CONFIG", 0x75},         {"GAS_R_LSB", 0x2B},
                          {"GAS_R_MSB", 0x2A},     {"PRESSURE_MSB", 0x1F},   {"PRESSURE_LSB", 0x20},
                          {"PRESSURE_XLSB", 0x21}, {"TEMP_MSB", 0x22},       {"TEMP_LSB", 0x23},
                          {"TEMP_XLSB", 0x24},     {"HUM_MSB", 0x25},        {"HUM_LSB", 0x26},
                          {"CAL_1", 0x88},         {"CAL_2", 0xE1},          {"RES_HEAT_VAL", 0x00},
                          {"RES_HEAT_RANGE", 0x02}, {"RANGE_SWITCHING_ERROR", 0x04}};
// Temperature and pressure share one result register, so each must be read before the next
// conversion is started.
const Regs kBmp180Regs = {{"RESET", 0xE0}, {"CAL_1", 0xAA}, {"CTRL_MEAS", 0xF4}, {"REG_MSB", 0xF6}, {"REG_LSB", 0xF7}};
constexpr std::uint8_t kBmp180TempCmd = 0x2E, kBmp180PresCmd = 0x34;

// The identifier 0x50 is found only through the second read in Init(), at register 0x00; the
// others answer at 0xD0.
const std::map<int, std::string>& Chips() {
  static const std::map<int, std::string> kChips = {
      {0x55, "BMP180"}, {0x58, "BMP280"}, {0x60, "BME280"}, {0x61, "BME680"}, {0x50, "BMP388"}};
  return kChips;
}

// Raw20() yields this for the bytes 0x80, 0x00, 0x00. SampleBme680() takes it as "no measurement"
// and keeps the earlier reading.
constexpr std::uint32_t kNoValue = 0x80000;

// A 20-bit conversion result from its MSB, LSB and XLSB (bits 7-4).
std::uint32_t Raw20(const bus::Bytes& b, std::size_t at) {
  // The low four bits of the last byte are dropped: 0x65, 0x5A, 0xC0 gives 413696 + 1440 + 12 =
  // 415148.
  return static_cast<std::uint32_t>(b[at]) * 4096 + b[at + 1] * 16 + b[at + 2] / 16;
}

// Picks the CONFIG code of the longest standby, in seconds, that is shorter than the time left in
// a report period. Codes 6 and 7 stand for the short 10 and 20 ms steps on this chip, so the codes
// don't rise with the time.
int StandbyBme280(double x) {
  if (x > 1) return 5;
  if (x > 0.5) return 4;
  if (x > 0.25) return 3;
  if (x > 0.125) return 2;
  if (x > 0.0625) return 1;
  if (x > 0.02) return 7;
  if (x > 0.01) return 6;
  return 0;
}

// On the BMP280 codes 6 and 7 mean 2 and 4 s, hence a separate table. A budget of 0.0625 s or
// less, even a negative one, gives code 0.
int StandbyBmp280(double x) {
  if (x > 4) return 7;
  if (x > 2) return 6;
  if (x > 1) return 5;
  if (x > 0.5) return 4;
  if (x > 0.25) return 3;
  if (x > 0.125) return 2;
  if (x > 0.0625) return 1;
  return 0;
}

}  // namespace

common::Result<std::shared_ptr<BME280>> BME280::New(const configfile::ConfigWrapper& config) {
  return NewWithI2C(config, TRY(aht10::I2CFromConfig(config, 0x76)));
}

// Takes the bus device ready made, so a caller can supply its own in place of the one New() builds
// from the config with default address 0x76.
common::Result<std::shared_ptr<BME280>> BME280::NewWithI2C(const configfile::ConfigWrapper& config,
                                                           std::shared_ptr<aht10::I2CDevice> i2c) {
  std::shared_ptr<BME280> s(new BME280(config.GetPrinter(), configfile::SectionLastWord(config.GetName()), std::move(i2c), 0.8));
  s->iir_filter_ = TRY(config.GetInt("bme280_iir_filter", Default(1)));
  s->os_temp_ = TRY(config.GetInt("bme280_oversample_temp", Default(2)));
  s->os_hum_ = TRY(config.GetInt("bme280_oversample_hum", Default(2)));
  s->os_pres_ = TRY(config.GetInt("bme280_oversample_pressure", Default(2)));
  s->gas_heat_temp_ = TRY(config.GetInt("bme280_gas_target_temp", Default(320)));
  s->gas_heat_duration_ = TRY(config.GetInt("bme280_gas_heat_duration", Default(150)));
  // A setting is an exponent, not a factor: 1 means 1x, 2 means 2x, 3 means 4x, and 0 truncates
  // from 0.5 to 0x.
  auto times = [](int setting) { return static_cast<int>(std::pow(2., setting - 1)); };
  logging::Infof("BMxx80: Oversampling: Temp %dx Humid %dx Pressure %dx", times(s->os_temp_), times(s->os_hum_),
                 times(s->os_pres_));
  logging::Infof("BMxx80: IIR: %dx", static_cast<int>(std::pow(2., s->iir_filter_)) - 1);
  // The filter has three bits in CONFIG; a larger value would spill into the standby bits above
  // them.
  s->iir_filter_ &= 0x07;
  s->regs_ = &kBme280Regs;
  RETURN_IF_ERROR(s->Start("bme280 " + s->name_));
  return s;
}

// Humidity and gas are left out for chips that don't measure them, so a reader can tell "not
// available" from a reading of zero.
value::Value BME280::GetStatus(double) {
  value::Map m{{"temperature", heaters::RoundTemp(temp_)}, {"pressure", pressure_}};
  if (chip_type_ == "BME280" || chip_type_ == "BME680") m.Set("humidity", humidity_);
  if (chip_type_ == "BME680") m.Set("gas", gas_);
  return m;
}

// The reply is passed on without a length check, so whoever indexes the bytes must check the size
// first.
common::Result<bus::Bytes> BME280::ReadRegister(const std::string& reg, int count) {
  const bus::Params reply = TRY(i2c_->I2CRead({regs_->at(reg)}, count, true));
  return aht10::ResponseBytes(reply);
}

common::Status BME280::WriteRegister(const std::string& reg, std::uint8_t value) {
  return i2c_->I2CWrite({regs_->at(reg), value}, true);
}

common::Result<int> BME280::ReadByte(const std::string& reg, const std::string& what) {
  const bus::Bytes b = TRY(ReadRegister(reg, 1));
  if (b.empty()) return common::Fail(common::Errorf("bme280: short %s response", what));
  return b[0];
}

// Can be run again after a failure: initialized_ is cleared first and set only at the very end, so
// every early return leaves NeedsInit() true.
common::Status BME280::Init() {
  initialized_ = false;
  regs_ = &kBme280Regs;
  // Stays in force when the identifier is not in Chips(), so an unknown chip is logged and then
  // driven as a BMP280.
  chip_type_ = "BMP280";
  bus::Bytes id = aht10::ResponseBytes(TRY(i2c_->I2CRead({0xD0}, 1, true)));
  // The BMP388 keeps its identifier at 0x00.
  if (!id.empty() && id[0] == 0) id = aht10::ResponseBytes(TRY(i2c_->I2CRead({0x00}, 1, true)));
  if (id.empty()) return common::Fail(common::Error("bme280: short chip ID response"));
  if (auto it = Chips().find(id[0]); it != Chips().end()) {
    chip_type_ = it->second;
    logging::Infof("bme280: Found Chip %s at %#x", chip_type_, i2c_->GetI2CAddress());
  } else {
    logging::Infof("bme280: Unknown Chip ID received %#x", static_cast<int>(id[0]));
  }
  RETURN_IF_ERROR(WriteRegister("RESET", 0xB6));
  Pause(0.5);
  // The BMP180 has no STATUS register in its map and relies on the pause alone. For the others a
  // failed status read ends the wait with an error.
  if (chip_type_ != "BMP180") {
    while (TRY(ReadByte("STATUS", "status")) & 0x01) Pause(0.01);
  }
  RETURN_IF_ERROR(SetUpChip());
  initialized_ = true;
  return common::Ok();
}

// The register map must be chosen before the calibration is read, because CAL_1 lies at a
// different address on different chips.
common::Status BME280::SetUpChip() {
  // Longest conversion time in seconds. With the default settings of 2 it is (1.25 + 4.6 + 0.575 +
  // 4.6) / 1000 = 0.011025, and humidity adds 0.005175, which makes 0.0162 for a BME280.
  const double conversion = (1.25 + 2.3 * os_temp_ + (0.575 + 2.3 * os_pres_)) / 1000.;
  const double humidity_conversion = (0.575 + 2.3 * os_hum_) / 1000.;
  if (chip_type_ == "BMP180") {
    regs_ = &kBmp180Regs;
    // Zero does no harm to the timing, as only ConfigureNormalMode() and SampleBme680() use this
    // value and neither runs for this chip.
    max_sample_time_ = 0.;
  } else if (chip_type_ == "BMP388") {
    regs_ = &kBmp388Regs;
    max_sample_time_ = 0.;
    for (auto [reg, value] : {std::pair{"PWR_CTRL", 0x33}, std::pair{"OSR", 0x00}, std::pair{"ORD", 0x02},
                              std::pair{"INT_CTRL", 0x20}}) {
      (void)WriteRegister(reg, static_cast<std::uint8_t>(value));
    }
  } else if (chip_type_ == "BME680") {
    regs_ = &kBme680Regs;
    max_sample_time_ = conversion + humidity_conversion;
  } else {
    regs_ = &kBme280Regs;
    max_sample_time_ = chip_type_ == "BME280" ? conversion + humidity_conversion : conversion;
  }
  int len1 = 26;
  if (chip_type_ == "BMP180") len1 = 22;
  if (chip_type_ == "BMP388") len1 = 21;
  const bus::Bytes cal1 = TRY(ReadRegister("CAL_1", len1));
  bus::Bytes cal2;
  // For the BMP180 and BMP388 the second block stays empty; their maps have no CAL_2.
  if (chip_type_ == "BMP280" || chip_type_ == "BME280" || chip_type_ == "BME680") cal2 = TRY(ReadRegister("CAL_2", 16));
  // Must come before ConfigureBme680(), which computes the heater code from dig_.
  dig_ = TRY(ParseCalibration(chip_type_, cal1, cal2));
  if (chip_type_ == "BMP280" || chip_type_ == "BME280") return ConfigureNormalMode();
  if (chip_type_ == "BME680") return ConfigureBme680();
  return common::Ok();
}

// Lets the chip measure on its own, so that SampleBme280() only has to fetch the latest result.
// CTRL_MEAS is written last because it starts normal mode, and the chip applies a new CTRL_HUM
// only after a write to CTRL_MEAS.
common::Status BME280::ConfigureNormalMode() {
  // The 0.8 matches the report time passed to the constructor; change both together. A default
  // BME280 has 0.7838 s left, which gives standby code 4 and, with filter 1, a CONFIG of 0x84.
  const double budget = 0.8 - max_sample_time_;
  const int standby = chip_type_ == "BME280" ? StandbyBme280(budget) : StandbyBmp280(budget);
  RETURN_IF_ERROR(WriteRegister("CONFIG", static_cast<std::uint8_t>((standby << 5) | (iir_filter_ << 2))));
  if (chip_type_ == "BME280") RETURN_IF_ERROR(WriteRegister("CTRL_HUM", static_cast<std::uint8_t>(os_hum_)));
  return WriteRegister("CTRL_MEAS", static_cast<std::uint8_t>((os_temp_ << 5) | (os_pres_ << 2) | 3));
}

common::Status BME280::ConfigureBme680() {
  RETURN_IF_ERROR(WriteRegister("CONFIG", static_cast<std::uint8_t>(iir_filter_ << 2)));
  RETURN_IF_ERROR(WriteRegister("CTRL_HUM", static_cast<std::uint8_t>(os_hum_ & 7)));
  RETURN_IF_ERROR(WriteRegister("GAS_WAIT_0", static_cast<std::uint8_t>(GasWaitCode(gas_heat_duration_))));
  int code = 0;
  // A failed or short read is only logged and leaves the heater code at 0; temperature, pressure
  // and humidity don't depend on it. The first byte is signed, and bits 4-5 of the third give a
  // range of 0 to 3.
  auto heat = ReadRegister("RES_HEAT_VAL", 3);
  if (!heat || heat->size() < 3) {
    logging::Exceptionf("BME680: Error reading heater data");
  } else {
    code = HeaterCode(dig_, gas_heat_temp_, temp_, static_cast<std::int8_t>((*heat)[0]), ((*heat)[2] & 0x30) >> 4);
  }
  RETURN_IF_ERROR(WriteRegister("RES_HEAT_0", static_cast<std::uint8_t>(code & 0xFF)));
  return WriteRegister("IDAC_HEAT_0", 0x60);
}

// One burst read covers pressure in bytes 0-2, temperature in 3-5 and, on the BME280 only,
// humidity in 6-7, so the values belong to the same measurement.
common::Result<bool> BME280::SampleBme280() {
  const bool bme = chip_type_ == "BME280";
  const int count = bme ? 8 : 6;
  auto data = ReadRegister("PRESSURE_MSB", count);
  if (!data || data->size() < static_cast<std::size_t>(count)) return common::Fail(Fail("BME280: Error reading data", true));
  const bus::Bytes& b = *data;
  // Sets t_fine_, which the pressure and humidity conversions below take as input; moved after
  // them, they would use the previous sample's value.
  std::tie(temp_, t_fine_) = CompensateTemp(dig_, Raw20(b, 3));
  pressure_ = CompensatePressureBme280(dig_, Raw20(b, 0), t_fine_) / 100.;
  if (bme) humidity_ = CompensateHumidityBme280(dig_, b[6] * 256. + b[7], t_fine_);
  return true;
}

// Starts a single measurement, waits for it and reads it. A false result means that the chip had
// nothing new, which is not an error.
common::Result<bool> BME280::SampleBme680() {
  const double now = reactor_->Monotonic();
  // Gas is measured only when more than 3 s have passed since the last valid gas result.
  // last_gas_time_ moves on success alone, so a failed attempt is repeated at the next sample.
  const bool with_gas = now - last_gas_time_ > 3.;
  auto fail = [&]() { return common::Fail(Fail("BME680: Error reading data", true, true)); };
  // Has to precede the CTRL_MEAS write, which triggers the measurement with the gas setting then
  // in place.
  if (with_gas) (void)WriteRegister("CTRL_GAS_1", 0x10);
  (void)WriteRegister("CTRL_MEAS", static_cast<std::uint8_t>((os_temp_ << 5) | (os_pres_ << 2) | 1));
  // The heater time is in milliseconds: by default 0.0162 + 0.15 = 0.1662 s with gas, 0.0162 s
  // without.
  Pause(max_sample_time_ + (with_gas ? gas_heat_duration_ / 1000. : 0.));
  auto status = ReadByte("EAS_STATUS_0", "status");
  // Bit 5 is set while the chip is still measuring. A failed read also leaves the loop and is
  // caught just below.
  while (status && (*status & 0x20) != 0) {
    Pause(max_sample_time_);
    status = ReadByte("EAS_STATUS_0", "status");
  }
  if (!status) return fail();
  if ((*status & 0x80) == 0) return false;  // no new data: measured again next time
  auto data = ReadRegister("PRESSURE_MSB", 8);
  if (!data || data->size() < 8) return fail();
  // Zeros keep the valid bit tested further down clear, so a sample without gas skips the gas
  // block and gas_ keeps its value.
  bus::Bytes gas_bytes = {0, 0};
  if (with_gas) {
    auto g = ReadRegister("GAS_R_MSB", 2);
    if (!g || g->size() < 2) return fail();
    gas_bytes = *g;
  }
  const bus::Bytes& b = *data;
  if (const std::uint32_t raw_temp = Raw20(b, 3); raw_temp != kNoValue) {
    std::tie(temp_, t_fine_) = CompensateTemp(dig_, raw_temp);
  }
  if (const std::uint32_t raw_pres = Raw20(b, 0); raw_pres != kNoValue) {
    pressure_ = CompensatePressureBme680(dig_, raw_pres, t_fine_) / 100.;
  }
  // Unlike the BME280 formula, this one takes the temperature in degrees, not t_fine_.
  humidity_ = CompensateHumidityBme680(dig_, b[6] * 256. + b[7], temp_);
  if (gas_bytes[1] & 0x20) {
    if ((gas_bytes[1] & 0x10) == 0) logging::Warningf("BME680: Gas heater didn't reach target");
    auto error = ReadByte("RANGE_SWITCHING_ERROR", "gas range");
    if (error) {
      // The ten-bit gas value is split over two bytes: 0x80 and 0x75 give 128 * 4 + 1 = 513 with
      // range 5. A heater below its target only causes a warning, and the value is still used.
      gas_ = GasResistance(gas_bytes[0] * 4 + (gas_bytes[1] >> 6), gas_bytes[1] & 0x0F, *error);
      (void)WriteRegister("CTRL_GAS_1", 0x00);
      last_gas_time_ = now;
    } else {
      logging::Exceptionf("BME680: Error reading gas data");
    }
  }
  return true;
}

// Temperature and pressure have separate ready bits, 0x20 and 0x10. A value that isn't ready keeps
// its last reading, and the sample still counts as good. Failures here don't ask for the readings
// to be cleared.
common::Result<bool> BME280::SampleBmp388() {
  auto status = ReadByte("STATUS", "status");
  if (!status) return common::Fail(Fail("BMP388: Error reading status", false));
  // Three one-byte reads, most significant last.
  auto read24 = [&](const char* xlsb, const char* lsb, const char* msb, const char* what) -> common::Result<double> {
    const int x = TRY(ReadByte(xlsb, what)), l = TRY(ReadByte(lsb, what)), m = TRY(ReadByte(msb, what));
    return m * 65536. + l * 256. + x;
  };
  if (*status & 0x20) {
    auto raw = read24("TEMP_XLSB", "TEMP_LSB", "TEMP_MSB", "temperature");
    if (!raw) return common::Fail(Fail("BMP388: Error reading temperature", false));
    // For this chip the compensated temperature itself serves as t_fine_, and it carries over to
    // later samples that bring only a pressure.
    temp_ = t_fine_ = CompensateTempBmp388(dig_, *raw);
  }
  if (*status & 0x10) {
    auto raw = read24("PRESS_XLSB", "PRESS_LSB", "PRESS_MSB", "pressure");
    if (!raw) return common::Fail(Fail("BMP388: Error reading pressure", false));
    pressure_ = CompensatePressureBmp388(dig_, *raw, t_fine_) / 100.;
  }
  return true;
}

// Runs two conversions in turn, temperature then pressure, as the chip does one per command. The
// pressure command carries the oversampling in bits 6-7: a setting of 2 turns 0x34 into 0xB4.
common::Result<bool> BME280::SampleBmp180() {
  (void)WriteRegister("CTRL_MEAS", kBmp180TempCmd);
  Pause(0.01);
  auto t = ReadRegister("REG_MSB", 2);
  if (!t || t->size() < 2) return common::Fail(Fail("BMP180: Error reading temperature", true));
  const double raw_temp = (*t)[0] * 256. + (*t)[1];
  (void)WriteRegister("CTRL_MEAS", static_cast<std::uint8_t>(kBmp180PresCmd | (os_pres_ << 6)));
  Pause(0.01);
  auto p = ReadRegister("REG_MSB", 3);
  if (!p || p->size() < 3) return common::Fail(Fail("BMP180: Error reading pressure", true));
  const std::uint32_t raw = static_cast<std::uint32_t>((*p)[0]) << 16 | (*p)[1] << 8 | (*p)[2];
  // Higher oversampling keeps more bits of the 24 read: at setting 2 the shift is 6, so 0x5D2300
  // becomes 95372. The setting comes unmasked from the config, and a shift outside 0 to 31 would
  // be undefined, so such a value gives a raw pressure of 0.
  const int shift = 8 - os_pres_;
  const double raw_pres = shift >= 0 && shift < 32 ? static_cast<double>(raw >> shift) : 0.;
  std::tie(temp_, t_fine_) = CompensateTempBmp180(dig_, raw_temp);
  pressure_ = CompensatePressureBmp180(dig_, raw_pres, t_fine_, os_pres_) / 100.;
  return true;
}

// Acts on the flags left by the latest Fail(), so a failure that asked to keep the readings makes
// this a no-op. The gas value goes only if clear_gas_ is set as well.
void BME280::ClearReadings() {
  if (!clear_) return;
  temp_ = pressure_ = humidity_ = 0.;
  if (clear_gas_) gas_ = 0.;
}

// Hides common::Fail inside the class, which is why callers wrap it as common::Fail(Fail(...)):
// this one records the failure and the outer one makes the result.
common::Error BME280::Fail(std::string message, bool clear, bool clear_gas) {
  last_error_ = std::move(message);
  clear_ = clear;
  clear_gas_ = clear_gas;
  return common::Error(last_error_);
}

// The BME280, the BMP280 and unknown chips share the last routine.
common::Result<bool> BME280::Measure() {
  if (chip_type_ == "BME680") return SampleBme680();
  if (chip_type_ == "BMP388") return SampleBmp388();
  if (chip_type_ == "BMP180") return SampleBmp180();
  return SampleBme280();
}

// The BMP280 and BMP388 are reported under the name BME280. A reading of 25.08 with limits 0 and
// 25 gives "BME280 temperature 25.1 outside range of 0.0:25.0".
std::string BME280::RangeMessage() const {
  std::string chip = "BME280";
  if (chip_type_ == "BME680" || chip_type_ == "BMP180") chip = chip_type_;
  return common::Sprintf("%s temperature %0.1f outside range of %0.1f:%.01f", chip, temp_, min_temp_, max_temp_);
}

// The module name is lower case, while the sensor_type value in a config section is the upper-case
// "BME280".
void Register() {
  printer::RegisterModule("bme280",
                          printer::Module{aht10::SensorTypesLoader({{"BME280", aht10::FactoryOf<BME280>()}}), nullptr});
}

}  // namespace zelto::extras::bme280
