/*
 * Drives the BMI160 through the shared accelerometer base class, which is given the sensor's
 * scale, record format, rate and configuration command. New picks the bus and wraps the device and
 * its MCU, and NewWithDevices builds the object and hands it to the base. StartChip and BeforeStop
 * then put the chip to work and suspend it, both going through SetReg, which leans on ReadReg to
 * verify settings.
 */
#include "motionhost/internal/extras/bmi160/bmi160.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::bmi160 {

namespace {
constexpr int kRegChipID = 0x00;
constexpr int kRegAccConf = 0x40;
constexpr int kRegAccRange = 0x41;
constexpr int kRegFifoDowns = 0x45;
constexpr int kRegFifoConfig1 = 0x47;
constexpr int kRegCmd = 0x7E;
constexpr int kRegSpiSwitch = 0x7F;
constexpr int kCmdAccNormal = 0x11, kCmdAccSuspend = 0x10, kCmdFifoFlush = 0xB0;
}  // namespace

common::Result<std::shared_ptr<BMI160>> BMI160::New(const configfile::ConfigWrapper& config) {
  // The presence of cs_pin alone decides the bus; without it the section is read as I2C.
  if (config.GetFileConfig().HasOption(config.GetName(), "cs_pin")) {
    auto spi = TRY(bus::NewMCUSPIFromConfig(config, 0, {bus::SPIDefaultSpeed(1000000)}));
    if (spi->GetMcu() == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
    // The MCU has to be adapted before spi is moved into the device below, since the pointer is
    // empty after that. The I2C path keeps the same order.
    auto mcu = adxl345::AdaptSensorMcu(*spi->GetMcu());
    return NewWithDevices(config, "spi", adxl345::AsSPIDevice(std::move(spi)), nullptr, std::move(mcu));
  }
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultAddr(kDefaultAddr), bus::I2CDefaultSpeed(400000)}));
  if (i2c->GetMcu() == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  auto mcu = adxl345::AdaptSensorMcu(*i2c->GetMcu());
  return NewWithDevices(config, "i2c", nullptr, adxl345::AsI2CDevice(std::move(i2c)), std::move(mcu));
}

common::Result<std::shared_ptr<BMI160>> BMI160::NewWithDevices(const configfile::ConfigWrapper& config,
                                                               const std::string& bus_type,
                                                               std::shared_ptr<adxl345::SPIDevice> spi,
                                                               std::shared_ptr<adxl345::I2CDevice> i2c,
                                                               std::shared_ptr<adxl345::SensorMCU> mcu) {
  // The constructor is private, so std::make_shared can't reach it and the object is created with
  // new.
  std::shared_ptr<BMI160> chip(new BMI160());
  chip->bus_type_ = bus_type;
  chip->spi_ = std::move(spi);
  chip->i2c_ = std::move(i2c);
  // The first of two set-up steps: Finish below takes the spec, MCU and command queue, and a
  // failure in either drops the half-built object.
  RETURN_IF_ERROR(chip->Begin(config, kScale, kScale, kScale));
  const bool on_spi = bus_type == "spi";
  const int bus_oid = on_spi ? chip->spi_->GetOID() : chip->i2c_->GetOID();
  adxl345::AccelDriverSpec spec;
  spec.type = "bmi160";
  spec.label = "BMI160";
  // Three little-endian signed 16-bit values, one record of six bytes.
  spec.record_format = "<hhh";
  spec.data_rate = 1600;
  // The lambda copies bus_oid and bus_type, so it does not depend on this function's locals. The
  // sensor's own oid is passed in when it is called.
  spec.config_cmd = [bus_oid, bus_type](int oid) {
    return common::Sprintf("config_bmi160 oid=%d bus_oid=%d bus_oid_type=%s", oid, bus_oid, bus_type);
  };
  auto queue = on_spi ? chip->spi_->GetCommandQueue() : chip->i2c_->GetCommandQueue();
  RETURN_IF_ERROR(chip->Finish(std::move(spec), std::move(mcu), bus_oid, std::move(queue)));
  return chip;
}

common::Result<int> BMI160::ReadReg(int reg) {
  // bus_type_ decides which device pointer is used, so it must match the one that was set; the
  // other is null.
  if (bus_type_ == "spi") return adxl345::ReadSpiRegister(*spi_, reg, "BMI160");
  return adxl345::ReadI2cRegister(*i2c_, reg, "BMI160");
}

common::Status BMI160::SetReg(int reg, int value) {
  const bus::Bytes data = {static_cast<std::uint8_t>(reg & 0xFF), static_cast<std::uint8_t>(value & 0xFF)};
  if (bus_type_ == "spi") {
    RETURN_IF_ERROR(spi_->SPITransfer(data, 0, 0));
  } else {
    RETURN_IF_ERROR(i2c_->I2CWrite(data, 0, 0, true));
  }
  // The pause comes before the read-back and also keeps the next write at least 2 ms away.
  Pause(0.002);
  // For these registers success means that the bus write went through, not that the chip took the
  // value.
  if (reg < kRegAccConf || reg == kRegCmd) return common::Ok();
  const int got = TRY(ReadReg(reg));
  // The full value is compared though only its low byte is sent, so callers must pass a value from
  // 0 to 0xFF.
  if (got != value) {
    return common::Fail(errors::NewCommandError(
        "Failed to set BMI160 register [0x%x] to 0x%x: got 0x%x. This is generally indicative of connection problems "
        "(e.g. faulty wiring) or a faulty bmi160 chip.",
        reg, value, got));
  }
  return common::Ok();
}

common::Status BMI160::StartChip() {
  if (bus_type_ == "spi") {
    // The chip listens on I2C until its first SPI access.
    (void)TRY(ReadReg(kRegSpiSwitch));
    Pause(0.01);
  }
  const int dev_id = TRY(ReadReg(kRegChipID));
  // The identity is checked before the first write, so a different chip on the bus is not
  // configured by mistake.
  if (dev_id != kDevID) {
    return common::Fail(errors::NewCommandError(
        "Invalid bmi160 id (got %x vs %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) "
        "or a faulty bmi160 chip.",
        dev_id, kDevID));
  }
  // The accelerometer is woken first and given 50 ms before its settings are written.
  RETURN_IF_ERROR(SetReg(kRegCmd, kCmdAccNormal));
  Pause(0.05);
  const std::pair<int, int> writes[] = {
      {kRegAccConf, 0x2C},      // 1600 Hz output, normal filter
      {kRegAccRange, 0x0C},     // ±16 g
      {kRegFifoDowns, 0x00},    // no down-sampling
      {kRegFifoConfig1, 0x40},  // accelerometer data into the FIFO
  };
  // The first register that fails to read back ends the start, leaving the earlier writes in
  // place.
  for (auto [reg, value] : writes) RETURN_IF_ERROR(SetReg(reg, value));
  // The flush follows the settings, so samples gathered before they were complete are dropped
  // ahead of the query that starts the transfer.
  RETURN_IF_ERROR(SetReg(kRegCmd, kCmdFifoFlush));
  Pause(0.01);
  return SendQuery(RestTicks(), false);
}

// This goes to the command register, so there is no read-back and only a bus error can make it
// fail.
common::Status BMI160::BeforeStop() { return SetReg(kRegCmd, kCmdAccSuspend); }

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(BMI160::New(config)));
}

// Both entries use the same loader, so a plain and a named section are built alike.
void Register() { printer::RegisterModule("bmi160", printer::Module{LoadConfig, LoadConfig}); }

}  // namespace zelto::extras::bmi160
