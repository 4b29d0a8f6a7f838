/*
 * Drives the ADXL345 over SPI on top of AccelDriver. New opens the bus device and hands over to
 * NewWithDevices, which checks the rate and gives the base class the record format and
 * configuration command. When streaming starts, the base calls StartChip, which verifies the chip,
 * sets its registers through SetReg and starts the polling. Batches then pass through Convert,
 * which decodes records with DecodeRecord and scales them by the axes map.
 */
#include "motionhost/internal/extras/adxl345/adxl345.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::adxl345 {

// Each step doubles the rate and raises the code by one. The keys are also the list of rates a
// configuration may ask for.
const std::map<int, int>& QueryRates() {
  static const std::map<int, int> kRates = {{25, 0x08},  {50, 0x09},  {100, 0x0A},  {200, 0x0B},
                                            {400, 0x0C}, {800, 0x0D}, {1600, 0x0E}, {3200, 0x0F}};
  return kRates;
}

common::Result<std::shared_ptr<ADXL345>> ADXL345::New(const configfile::ConfigWrapper& config) {
  auto spi = TRY(bus::NewMCUSPIFromConfig(config, 3, {bus::SPIDefaultSpeed(5000000)}));
  if (spi->GetMcu() == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  // The microcontroller is taken from spi before the next line moves spi away.
  auto mcu = AdaptSensorMcu(*spi->GetMcu());
  return NewWithDevices(config, AsSPIDevice(std::move(spi)), std::move(mcu));
}

common::Result<std::shared_ptr<ADXL345>> ADXL345::NewWithDevices(const configfile::ConfigWrapper& config,
                                                                 std::shared_ptr<SPIDevice> spi,
                                                                 std::shared_ptr<SensorMCU> mcu) {
  std::shared_ptr<ADXL345> chip(new ADXL345());
  chip->spi_ = std::move(spi);
  RETURN_IF_ERROR(chip->Begin(config, kScaleXY, kScaleXY, kScaleZ));
  const int rate = TRY(config.GetInt("rate", configfile::Default(3200)));
  // Rejecting unknown rates here is what lets StartChip look up the code with at(), which would
  // throw on a missing key.
  if (!QueryRates().contains(rate)) return common::Fail(errors::NewConfigError("Invalid rate parameter: %d", rate));
  const int spi_oid = chip->spi_->GetOID();
  AccelDriverSpec spec;
  spec.type = "adxl345";
  spec.label = "ADXL345";
  spec.record_format = "BBBBB";
  spec.data_rate = rate;
  // The lambda captures the oid by value and not the chip, so the stored specification holds no
  // reference back to its owner.
  spec.config_cmd = [spi_oid](int oid) { return common::Sprintf("config_adxl345 oid=%d spi_oid=%d", oid, spi_oid); };
  RETURN_IF_ERROR(chip->Finish(std::move(spec), std::move(mcu), spi_oid, chip->spi_->GetCommandQueue()));
  return chip;
}

common::Result<int> ADXL345::ReadReg(int reg) { return ReadSpiRegister(*spi_, reg, "ADXL345"); }

common::Status ADXL345::SetReg(int reg, int value) {
  spi_->SPISend({static_cast<std::uint8_t>(reg & 0xFF), static_cast<std::uint8_t>(value & 0xFF)}, 0, 0);
  const int got = TRY(ReadReg(reg));
  // The chip doesn't acknowledge SPI writes, so reading back is how a bad connection is noticed.
  if (got != value) {
    return common::Fail(errors::NewCommandError(
        "Failed to set ADXL345 register [0x%x] to 0x%x: got 0x%x. This is generally indicative of connection problems "
        "(e.g. faulty wiring) or a faulty adxl345 chip.",
        reg, value, got));
  }
  return common::Ok();
}

// The id is checked before the first write, so an absent or different chip is reported as such.
// Settings are made in standby, and the polling is requested before measuring begins, so the
// microcontroller is already told to poll when samples start to fill the FIFO.
common::Status ADXL345::StartChip() {
  const int dev_id = TRY(ReadReg(kRegDevID));
  if (dev_id != kAdxl345DevID) {
    return common::Fail(errors::NewCommandError(
        "Invalid adxl345 id (got %x vs %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) "
        "or a faulty adxl345 chip.",
        dev_id, kAdxl345DevID));
  }
  const std::pair<int, int> writes[] = {
      {kRegPowerCtl, 0x00},                           // standby
      {kRegDataFormat, 0x0B},                         // full resolution, ±16 g
      {kRegFifoCtl, 0x00},                            // FIFO bypass empties it
      {kRegBwRate, QueryRates().at(DataRate())},      // output data rate
      {kRegFifoCtl, kSetFifoCtl},                     // stream mode, watermark 16
  };
  for (auto [reg, value] : writes) RETURN_IF_ERROR(SetReg(reg, value));
  RETURN_IF_ERROR(SendQuery(RestTicks(), false));
  return SetReg(kRegPowerCtl, 0x08);  // measure
}

common::Status ADXL345::BeforeStop() { return SetReg(kRegPowerCtl, 0x00); }

// Each count has 13 bits in two's complement: the low byte comes alone, and the upper five bits
// are packed into the two shared bytes.
std::optional<std::array<int, 3>> DecodeRecord(int x_low, int y_low, int z_low, int xz_high, int yz_high) {
  // Bit 7 is the error flag and must be ruled out first, because the 0xE0 mask for z below would
  // take it in as data.
  if (yz_high & 0x80) return std::nullopt;
  // Subtracting twice the sign bit's weight extends the sign: low 0xFF with high 0x1F gives 8191 -
  // 8192 = -1.
  const int rx = (x_low | ((xz_high & 0x1F) << 8)) - ((xz_high & 0x10) << 9);
  const int ry = (y_low | ((yz_high & 0x1F) << 8)) - ((yz_high & 0x10) << 9);
  // z takes bits 8 to 10 from xz_high and bits 11 and 12 from yz_high. With 0x10, 0xE0 and 0x40
  // that is 0x1710 = 5904, less 8192 = -2288.
  const int rz = (z_low | ((xz_high & 0xE0) << 3) | ((yz_high & 0xE0) << 6)) - ((yz_high & 0x40) << 7);
  return std::array<int, 3>{rx, ry, rz};
}

value::List ADXL345::Convert(const std::vector<bulk_sensor::Sample>& samples) {
  value::List rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) {
    if (s.Values.size() < 5) continue;
    int b[5];
    for (int i = 0; i < 5; ++i) b[i] = static_cast<int>(bulk_sensor::SampleNumber(s.Values[static_cast<std::size_t>(i)]));
    const auto raw = DecodeRecord(b[0], b[1], b[2], b[3], b[4]);
    if (!raw) {
      // The count runs on from batch to batch. The record gives no row, and its neighbours keep
      // their own times.
      ++last_error_count_;
      continue;
    }
    value::List row{value::Value(RoundTo6(s.Time))};
    // Pos selects the raw axis and Scale carries the sign: raw x -1 under "-x" becomes 37.010297.
    for (const auto& axis : axes_map_) row.push_back(value::Value(RoundTo6((*raw)[axis.Pos] * axis.Scale)));
    rows.push_back(value::Value(std::move(row)));
  }
  return rows;
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(ADXL345::New(config)));
}

void Register() { printer::RegisterModule("adxl345", printer::Module{LoadConfig, LoadConfig}); }

}  // namespace zelto::extras::adxl345
