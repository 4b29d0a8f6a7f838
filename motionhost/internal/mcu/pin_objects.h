// The pin objects of a microcontroller that modules drive: digital outputs, PWM outputs
// (hardware PWM, or software PWM on a digital pin) and analog inputs. The owner calls
// the setup operations right after creation; each object writes its configuration
// commands when the microcontroller's configuration phase runs, and afterwards
// schedules output changes at print times or delivers analog readings.
//
// The interfaces DigitalOutPin, PWMPin and ADCPin are what modules see; the simulated
// pins of calculator mode implement them too.
//
// Threads: setup, configuration and output scheduling run on the reactor; analog
// reports arrive on the link's receive task, which also calls the ADC callback (a
// callback that touches printer state hands over to the reactor itself).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::mcu {

// The largest tick count a configuration command may carry for a maximum duration or a
// software PWM cycle.
inline constexpr std::uint64_t maxScheduleTicks = 2147483647;

// One analog reading: its print time and its value as a fraction of full scale.
struct ADCSample {
  double Time = 0.;
  double Value = 0.;
  bool operator==(const ADCSample&) const = default;
};
using ADCCallback = std::function<void(const std::vector<ADCSample>&)>;

class DigitalOutPin : public pins::PinObject {
 public:
  virtual MCU* GetMcu() const = 0;
  virtual void SetupMaxDuration(double maxDuration) = 0;
  virtual void SetupStartValue(bool startValue, bool shutdownValue) = 0;
  virtual void SetDigital(double printTime, bool value) = 0;
};

class PWMPin : public pins::PinObject {
 public:
  virtual MCU* GetMcu() const = 0;
  virtual void SetupMaxDuration(double maxDuration) = 0;
  virtual void SetupCycleTime(double cycleTime, bool hardwarePWM = false) = 0;
  // Duties 0..1 in the pin's logic.
  virtual void SetupStartValue(double startValue, double shutdownValue) = 0;
  virtual void SetPWM(double printTime, double value) = 0;
};

class ADCPin : public pins::PinObject {
 public:
  virtual MCU* GetMcu() const = 0;
  virtual void SetupADCSample(double reportTime, double sampleTime, int sampleCount, int batchNum, double minval,
                              double maxval, int rangeCheckCount) = 0;
  virtual void SetupADCCallback(ADCCallback callback) = 0;
  virtual ADCSample GetLastValue() const = 0;
};

class MCUDigitalOut final : public DigitalOutPin, public std::enable_shared_from_this<MCUDigitalOut> {
 public:
  // Registers the configuration builder with the microcontroller.
  static std::shared_ptr<MCUDigitalOut> New(MCU& mcu, const pins::PinParams& params);

  MCU* GetMcu() const override { return mcu; }
  void SetupMaxDuration(double maxDuration) override { this->maxDuration = maxDuration; }
  // Each value is stored combined with the pin's polarity.
  void SetupStartValue(bool startValue, bool shutdownValue) override;
  void SetDigital(double printTime, bool value) override;

  int GetOid() const { return oid; }

 private:
  MCUDigitalOut(MCU& mcu, const pins::PinParams& params);
  common::Status BuildConfig();

  MCU* mcu;
  int oid = 0;
  bool hasOid = false;
  std::string pin;
  int invert = 0;
  int startValue = 0;
  int shutdownValue = 0;
  double maxDuration = 2.;
  std::uint64_t lastClock = 0;
  std::shared_ptr<serialhdl::CommandWrapper> setCmd;
};

class MCUPWM final : public PWMPin, public std::enable_shared_from_this<MCUPWM> {
 public:
  static std::shared_ptr<MCUPWM> New(MCU& mcu, const pins::PinParams& params);

  MCU* GetMcu() const override { return mcu; }
  void SetupMaxDuration(double maxDuration) override { this->maxDuration = maxDuration; }
  void SetupCycleTime(double cycleTime, bool hardwarePWM = false) override;
  void SetupStartValue(double startValue, double shutdownValue) override;
  void SetPWM(double printTime, double value) override;
  // Software PWM: the first cycle boundary at or after printTime - min(allowEarly,
  // half a cycle), so that a new duty starts on the running cycle grid.
  double NextAlignedPrintTime(double printTime, double allowEarly) const;

  int GetOid() const { return oid; }
  double LastValue() const { return lastValue; }

 private:
  MCUPWM(MCU& mcu, const pins::PinParams& params);
  common::Status BuildConfig();

  MCU* mcu;
  bool hardwarePWM = false;
  double cycleTime = 0.1;
  double maxDuration = 2.;
  int oid = 0;
  bool hasOid = false;
  std::string pin;
  int invert = 0;
  double startValue = 0.;
  double shutdownValue = 0.;
  std::uint64_t lastClock = 0;
  double lastValue = 0.;
  double pwmMax = 0.;
  std::shared_ptr<serialhdl::CommandWrapper> setCmd;
};

class MCUADC final : public ADCPin, public AdcReceiver, public std::enable_shared_from_this<MCUADC> {
 public:
  static std::shared_ptr<MCUADC> New(MCU& mcu, const pins::PinParams& params);

  MCU* GetMcu() const override { return mcu; }
  // batchNum is kept within 1..24.
  void SetupADCSample(double reportTime, double sampleTime, int sampleCount, int batchNum, double minval,
                      double maxval, int rangeCheckCount) override;
  void SetupADCCallback(ADCCallback callback) override;
  ADCSample GetLastValue() const override;

  // Receive task.
  void HandleAnalogInState(const msgproto::Params& params) override;
  void HandleAnalogInStateBatch(const msgproto::Params& params) override;

  int GetOid() const { return oid; }

 private:
  MCUADC(MCU& mcu, const pins::PinParams& params);
  common::Status BuildConfig();
  void Deliver(const std::vector<ADCSample>& samples);

  MCU* mcu;
  std::string pin;
  double minSample = 0.;
  double maxSample = 0.;
  double sampleTime = 0.;
  double reportTime = 0.;
  int sampleCount = 0;
  int batchNum = 1;
  int rangeCheckCount = 0;
  std::uint64_t reportClock = 0;
  int oid = 0;
  double invMaxADC = 0.;
  // Written by the receive task, read on the reactor; the callback is set during setup
  // but read on the receive task.
  mutable std::mutex stateMu;
  ADCSample lastState;
  ADCCallback callback;
};

}  // namespace zelto::mcu
