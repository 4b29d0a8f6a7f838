/*
 * Drives an ICM-20948 accelerometer over I2C, on top of a shared accelerometer driver that is
 * given the chip's commands, record format and rate. New makes the real devices and NewWithDevices
 * builds the sensor from whatever devices it is handed. StartChip checks the chip's id, writes its
 * registers and starts the board's polling; BeforeStop and AfterStop then halt the data and put
 * the chip to sleep. The order of the register writes matters, because the chip picks registers by
 * bank.
 */
#include "motionhost/internal/extras/icm20948/icm20948.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::icm20948 {

namespace {
constexpr int kRegWhoAmI = 0x00;
constexpr int kRegUserCtrl = 0x03;
constexpr int kRegPwrMgmt1 = 0x06;
constexpr int kRegPwrMgmt2 = 0x07;
constexpr int kRegAccelSmplrtDiv1 = 0x10;
constexpr int kRegAccelSmplrtDiv2 = 0x11;
constexpr int kRegAccelConfig = 0x14;  // bank 2
constexpr int kRegIntStatus = 0x19;
constexpr int kRegFifoEn2 = 0x67;
// A register number is only meaningful together with the bank last chosen here, so StartChip
// returns to bank 0 before it writes the FIFO and control registers.
constexpr int kRegBankSel = 0x7F;
}  // namespace

// Maps an accepted id to the name used in the log. An id that is not listed makes StartChip fail.
const std::map<int, std::string>& IcmDevIDs() {
  static const std::map<int, std::string> kIds = {{0xEA, "icm-20948"}};
  return kIds;
}

// Serves both as the list of allowed rates and as the source of the divisor: a new entry here
// makes its rate valid and also sets what StartChip writes.
const std::map<int, int>& SampleRateDivs() {
  static const std::map<int, int> kDivs = {{4500, 0}};
  return kDivs;
}

common::Result<std::shared_ptr<ICM20948>> ICM20948::New(const configfile::ConfigWrapper& config) {
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultAddr(0x68), bus::I2CDefaultSpeed(400000)}));
  if (i2c->GetMcu() == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  // The MCU is adapted first, because the next line moves i2c away.
  auto mcu = adxl345::AdaptSensorMcu(*i2c->GetMcu());
  return NewWithDevices(config, adxl345::AsI2CDevice(std::move(i2c)), std::move(mcu));
}

common::Result<std::shared_ptr<ICM20948>> ICM20948::NewWithDevices(const configfile::ConfigWrapper& config,
                                                                   std::shared_ptr<adxl345::I2CDevice> i2c,
                                                                   std::shared_ptr<adxl345::SensorMCU> mcu) {
  std::shared_ptr<ICM20948> chip(new ICM20948());
  chip->i2c_ = std::move(i2c);
  RETURN_IF_ERROR(chip->Begin(config, kScale, kScale, kScale));
  const int rate = TRY(config.GetInt("rate", configfile::Default(4500)));
  // A bad rate must be caught here: StartChip reads the same map with at(), which throws on a
  // missing key.
  if (!SampleRateDivs().contains(rate)) {
    return common::Fail(errors::NewConfigError("Invalid rate parameter: %d", rate));
  }
  const int i2c_oid = chip->i2c_->GetOID();
  adxl345::AccelDriverSpec spec;
  spec.type = "icm20948";
  spec.label = "ICM20948";
  spec.record_format = ">hhh";
  spec.data_rate = rate;
  // The lambda copies the bus device's oid, so it does not depend on the chip object when the
  // command is built.
  spec.config_cmd = [i2c_oid](int oid) { return common::Sprintf("config_icm20948 oid=%d i2c_oid=%d", oid, i2c_oid); };
  spec.config_at_connect = true;
  RETURN_IF_ERROR(chip->Finish(std::move(spec), std::move(mcu), i2c_oid, chip->i2c_->GetCommandQueue()));
  return chip;
}

common::Result<int> ICM20948::ReadReg(int reg) { return adxl345::ReadI2cRegister(*i2c_, reg, "ICM20948"); }

// Sends the register number and the value as two bytes in one write. Both are cut to 8 bits, so a
// larger number would lose its upper part without an error.
common::Status ICM20948::SetReg(int reg, int value) {
  return i2c_->I2CWrite({static_cast<std::uint8_t>(reg & 0xFF), static_cast<std::uint8_t>(value & 0xFF)}, 0, 0, true);
}

// Nothing is written until the id is known, so a wrong or badly wired chip is left as it was.
common::Status ICM20948::StartChip() {
  const int dev_id = TRY(ReadReg(kRegWhoAmI));
  auto it = IcmDevIDs().find(dev_id);
  if (it == IcmDevIDs().end()) {
    return common::Fail(errors::NewCommandError(
        "Invalid icm20948 id (got %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a "
        "faulty chip.",
        dev_id));
  }
  logging::Infof("Found %s with id %x", it->second, dev_id);
  RETURN_IF_ERROR(SetReg(kRegPwrMgmt1, 0x01));  // awake, automatic clock source
  RETURN_IF_ERROR(SetReg(kRegPwrMgmt2, 0x07));  // gyroscope off
  (void)TRY(ReadReg(kRegWhoAmI));
  const int div = SampleRateDivs().at(DataRate());
  // The divisors go to bank 0, before the switch to bank 2.
  const std::pair<int, int> writes[] = {
      {kRegAccelSmplrtDiv1, div}, {kRegAccelSmplrtDiv2, div},
      {kRegBankSel, 0x20},       // bank 2
      {kRegAccelConfig, 0x06},   // ±16 g, low-pass filter bypassed
      {kRegBankSel, 0x00},       // back to bank 0
      {kRegFifoEn2, 0x00},       // nothing into the FIFO
      {kRegUserCtrl, 0x0E},      // resets
      {kRegUserCtrl, 0x40},      // FIFO enabled
  };
  // The table is written strictly from top to bottom, and the first failed write ends the start
  // with its error.
  for (auto [reg, value] : writes) RETURN_IF_ERROR(SetReg(reg, value));
  (void)TRY(ReadReg(kRegIntStatus));
  // The board begins polling while the FIFO still receives nothing; the data is switched on only
  // by the write after this one.
  RETURN_IF_ERROR(SendQuery(RestTicks(), false));
  return SetReg(kRegFifoEn2, 0x10);  // accelerometer data into the FIFO
}

// Cuts off the flow of new data into the FIFO, the reverse of the last step of StartChip.
common::Status ICM20948::BeforeStop() { return SetReg(kRegFifoEn2, 0x00); }

common::Status ICM20948::AfterStop() {
  // StartChip undoes both of these writes, so the chip can be started again after a stop.
  RETURN_IF_ERROR(SetReg(kRegPwrMgmt1, 0x41));  // sleep
  return SetReg(kRegPwrMgmt2, 0x3F);            // accelerometer and gyroscope off
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(ICM20948::New(config)));
}

void Register() { printer::RegisterModule("icm20948", printer::Module{LoadConfig, LoadConfig}); }

}  // namespace zelto::extras::icm20948
