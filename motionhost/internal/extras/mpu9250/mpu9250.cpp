#include "motionhost/internal/extras/mpu9250/mpu9250.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::mpu9250 {

namespace {
constexpr int kRegWhoAmI = 0x75;
constexpr int kRegSmplrtDiv = 0x19;
constexpr int kRegConfig = 0x1A;
constexpr int kRegAccelConfig = 0x1C;
constexpr int kRegAccelConfig2 = 0x1D;
constexpr int kRegFifoEn = 0x23;
constexpr int kRegIntStatus = 0x3A;
constexpr int kRegUserCtrl = 0x6A;
constexpr int kRegPwrMgmt1 = 0x6B;
constexpr int kRegPwrMgmt2 = 0x6C;
}  // namespace

const std::map<int, std::string>& MpuDevIDs() {
  static const std::map<int, std::string> kIds = {
      {0x74, "mpu-9515"},
      {0x73, "mpu-9255"},
      {0x71, "mpu-9250"},
      {0x70, "mpu-6500"},
      {0x68, "mpu-6050"},
      {0x75, "mpu-unknown (DEFECTIVE! USE WITH CAUTION!)"},
      {0x69, "mpu-unknown (DEFECTIVE! USE WITH CAUTION!)"},
  };
  return kIds;
}

const std::map<int, int>& SampleRateDivs() {
  static const std::map<int, int> kDivs = {{4000, 0}};
  return kDivs;
}

common::Result<std::shared_ptr<MPU9250>> MPU9250::New(const configfile::ConfigWrapper& config) {
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultAddr(0x68), bus::I2CDefaultSpeed(400000)}));
  if (i2c->GetMcu() == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  auto mcu = adxl345::AdaptSensorMcu(*i2c->GetMcu());
  return NewWithDevices(config, adxl345::AsI2CDevice(std::move(i2c)), std::move(mcu));
}

common::Result<std::shared_ptr<MPU9250>> MPU9250::NewWithDevices(const configfile::ConfigWrapper& config,
                                                                 std::shared_ptr<adxl345::I2CDevice> i2c,
                                                                 std::shared_ptr<adxl345::SensorMCU> mcu) {
  std::shared_ptr<MPU9250> chip(new MPU9250());
  chip->i2c_ = std::move(i2c);
  RETURN_IF_ERROR(chip->Begin(config, kScale, kScale, kScale));
  const int rate = TRY(config.GetInt("rate", configfile::Default(4000)));
  if (!SampleRateDivs().contains(rate)) {
    return common::Fail(errors::NewConfigError("Invalid rate parameter: %d", rate));
  }
  const int i2c_oid = chip->i2c_->GetOID();
  adxl345::AccelDriverSpec spec;
  spec.type = "mpu9250";
  spec.label = "MPU9250";
  spec.record_format = ">hhh";
  spec.data_rate = rate;
  spec.config_cmd = [i2c_oid](int oid) { return common::Sprintf("config_mpu9250 oid=%d i2c_oid=%d", oid, i2c_oid); };
  spec.config_at_connect = true;
  RETURN_IF_ERROR(chip->Finish(std::move(spec), std::move(mcu), i2c_oid, chip->i2c_->GetCommandQueue()));
  return chip;
}

common::Result<int> MPU9250::ReadReg(int reg) { return adxl345::ReadI2cRegister(*i2c_, reg, "MPU9250"); }

common::Status MPU9250::Write(int reg, int value, std::uint64_t minclock) {
  return i2c_->I2CWrite({static_cast<std::uint8_t>(reg & 0xFF), static_cast<std::uint8_t>(value & 0xFF)}, minclock, 0,
                        true);
}

common::Status MPU9250::SetReg(int reg, int value) { return Write(reg, value); }

common::Status MPU9250::StartChip() {
  const int dev_id = TRY(ReadReg(kRegWhoAmI));
  auto it = MpuDevIDs().find(dev_id);
  if (it == MpuDevIDs().end()) {
    return common::Fail(errors::NewCommandError(
        "Invalid mpu id (got %x).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a "
        "faulty chip.",
        dev_id));
  }
  logging::Infof("Found %s with id %x", it->second, dev_id);
  RETURN_IF_ERROR(Write(kRegPwrMgmt1, 0x00));  // awake
  RETURN_IF_ERROR(Write(kRegPwrMgmt2, 0x07));  // gyroscope off, accelerometer on
  (void)TRY(ReadReg(kRegWhoAmI));
  // The divisor 20 ms after the wake-up.
  const std::uint64_t clock = mcu_->PrintTimeToClock(EstimatedPrintTimeNow() + 0.020);
  RETURN_IF_ERROR(Write(kRegSmplrtDiv, SampleRateDivs().at(DataRate()), clock));
  const std::pair<int, int> writes[] = {
      {kRegConfig, 0x01},        //
      {kRegAccelConfig, 0x10},   // ±8 g
      {kRegAccelConfig2, 0x08},  // 4 kHz output without low-pass filter
      {kRegFifoEn, 0x00},        // nothing into the FIFO yet
      {kRegUserCtrl, 0x04},      // FIFO reset
      {kRegUserCtrl, 0x40},      // FIFO enabled
  };
  for (auto [reg, value] : writes) RETURN_IF_ERROR(Write(reg, value));
  (void)TRY(ReadReg(kRegIntStatus));  // cleared by the read
  RETURN_IF_ERROR(SendQuery(RestTicks(), false));
  return Write(kRegFifoEn, 0x08);  // accelerometer samples into the FIFO
}

common::Status MPU9250::BeforeStop() { return Write(kRegFifoEn, 0x00); }

common::Status MPU9250::AfterStop() {
  RETURN_IF_ERROR(Write(kRegPwrMgmt1, 0x40));  // sleep
  return Write(kRegPwrMgmt2, 0x3F);            // every axis off
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(MPU9250::New(config)));
}

void Register() { printer::RegisterModule("mpu9250", printer::Module{LoadConfig, LoadConfig}); }

}  // namespace zelto::extras::mpu9250
