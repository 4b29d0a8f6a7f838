// The "ads1x1x NAME" sections: an ADS1013/1014/1015 (12-bit) or ADS1113/1114/1115
// (16-bit) converter on I2C, registered as the pin chip NAME. Each pin "NAME:INPUT" is
// sampled by the host: a reactor timer starts a single-shot conversion, waits for it,
// reads the result, scales it to the 0-to-1 range of microcontroller analog pins,
// checks the range and hands the sample to the pin's user.
//
// The conversion result is the chip's two's-complement value: a differential input, or
// noise just below zero on a single-ended one, reads slightly negative rather than near
// twice full scale (which would trip the range check and shut the printer down).
//
// Everything runs on the reactor; a conversion pauses its timer's task, and the chip's
// reactor mutex keeps the conversions of its pins from interleaving.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/aht10/polled_sensor.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::ads1x1x {

class ADS1X1XChip;

class ADS1X1XPin final : public mcu::ADCPin {
 public:
  ADS1X1XPin(ADS1X1XChip* chip, int pcfg) : chip_(chip), pcfg_(pcfg) {}

  mcu::MCU* GetMcu() const override;
  // Keeps the report time, range and range check count; the other parameters mean
  // nothing to a host-paced conversion. Recomputes the chip's data rate.
  void SetupADCSample(double reportTime, double sampleTime, int sampleCount, int batchNum, double minval,
                      double maxval, int rangeCheckCount) override;
  void SetupADCCallback(mcu::ADCCallback callback) override { callback_ = std::move(callback); }
  mcu::ADCSample GetLastValue() const override { return lastState_; }

  // One conversion: the raw 16-bit result, or none after an I2C failure or time-out.
  std::optional<int> Sample();
  // The timer callback: one sample, checked and delivered; the next wake time.
  double ProcessSample(double eventtime);

  int Pcfg() const { return pcfg_; }
  void SetRateBits(int bits) { pcfg_ = (pcfg_ & ~0x00E0) | bits; }
  double ReportTime() const { return reportTime_; }
  void Start(reactor::Reactor* reactor);

 private:
  void CountInvalid();

  ADS1X1XChip* chip_;
  int pcfg_;
  mcu::ADCSample lastState_;
  int invalidCount_ = 0;
  double reportTime_ = 1.0;
  double minval_ = 0., maxval_ = 1.;
  int rangeCheckCount_ = 0;
  mcu::ADCCallback callback_;
  reactor::TimerPtr timer_;
};

class ADS1X1XChip final : public configfile::PrinterObject, public pins::Chip {
 public:
  static common::Result<std::shared_ptr<ADS1X1XChip>> New(const configfile::ConfigWrapper& config);
  // With the given I2C device (tests).
  static common::Result<std::shared_ptr<ADS1X1XChip>> NewWithI2C(
      const configfile::ConfigWrapper& config, std::function<common::Result<std::shared_ptr<aht10::I2CDevice>>(int)> i2c);

  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;

  // The rate that covers every pin's report time; sets each pin's rate bits and `delay`.
  void UpdateSampleRate();
  // Resets the chip and starts its pins' timers.
  void HandleConnect();

  bool Is12Bit() const { return chipType_ < 10; }
  double FullScale() const;
  double AdcVoltage() const { return adcVoltage_; }
  double Delay() const { return delay_; }
  mcu::MCU* GetMcu() const { return i2c_->GetMcu(); }
  aht10::I2CDevice& I2C() { return *i2c_; }
  reactor::Mutex& ConversionMutex() { return *mutex_; }
  configfile::Printer* GetPrinter() const { return printer_; }
  const std::string& Name() const { return name_; }

  common::Status WriteRegister(int reg, int value);
  common::Result<int> ReadRegister(int reg);

 private:
  ADS1X1XChip(configfile::Printer* printer, std::string name) : printer_(printer), name_(std::move(name)) {}

  configfile::Printer* printer_;
  std::string name_;
  int chipType_ = 0;
  int pga_ = 512;
  double adcVoltage_ = 3.3;
  std::shared_ptr<aht10::I2CDevice> i2c_;
  std::map<std::string, std::shared_ptr<ADS1X1XPin>> pins_;
  reactor::MutexPtr mutex_;
  double delay_ = 0.;
};

// Registers the module "ads1x1x" (prefix sections).
void Register();

}  // namespace zelto::extras::ads1x1x
