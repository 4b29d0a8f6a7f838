// The simulated microcontroller of calculator mode: the factory of one "mcu" section
// and the simulated pins its SetupPin hands out. Simulated pins accept every setting
// and send nothing; the simulated endstop reports every homing move as ending exactly
// at its end time.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::mcu {

// Reads (and ignores) the connection options, makes the simulated MCU, registers it as
// a pin chip under its name and runs its configuration callbacks at "zelto:connect".
common::Result<MCUPtr> NewSimulatedMCU(const configfile::ConfigWrapper& config);

// A simulated pin of `pin_type` bound to `mcu`; never fails.
pins::PinObjectPtr NewSimulatedPin(MCU& mcu, const std::string& pin_type, const pins::PinParams& params);

class SimulatedDigitalPin final : public DigitalOutPin {
 public:
  explicit SimulatedDigitalPin(MCU& mcu) : mcu(&mcu) {}
  MCU* GetMcu() const override { return mcu; }
  void SetupMaxDuration(double) override {}
  void SetupStartValue(bool start, bool) override { value = start ? 1. : 0.; }
  void SetDigital(double, bool v) override { value = v ? 1. : 0.; }

 private:
  MCU* mcu;
  double value = 0.;
};

class SimulatedPWMPin final : public PWMPin {
 public:
  explicit SimulatedPWMPin(MCU& mcu) : mcu(&mcu) {}
  MCU* GetMcu() const override { return mcu; }
  void SetupMaxDuration(double) override {}
  void SetupCycleTime(double, bool) override {}
  void SetupStartValue(double start, double) override { value = start; }
  void SetPWM(double, double v) override { value = v; }

 private:
  MCU* mcu;
  double value = 0.;
};

class SimulatedADCPin final : public ADCPin {
 public:
  explicit SimulatedADCPin(MCU& mcu) : mcu(&mcu) {}
  MCU* GetMcu() const override { return mcu; }
  void SetupADCSample(double, double, int, int, double, double, int) override {}
  // Kept, never called: no readings arrive in calculator mode.
  void SetupADCCallback(ADCCallback cb) override { callback = std::move(cb); }
  ADCSample GetLastValue() const override { return last; }

 private:
  MCU* mcu;
  ADCCallback callback;
  ADCSample last;
};

class SimulatedEndstop final : public Endstop {
 public:
  explicit SimulatedEndstop(MCU& mcu) : mcu(&mcu) {}
  MCU* GetMcu() const override { return mcu; }
  void AddStepper(const StepperPtr& s) override;
  std::vector<StepperPtr> GetSteppers() const override { return steppers; }
  void SetDeferredRetract(bool) override {}
  // A completion already done with true.
  reactor::CompletionPtr HomeStart(double printTime, double sampleTime, int sampleCount, double restTime,
                                   bool triggered) override;
  // As if the endstop fired exactly at the end of the move.
  double HomeWait(double homeEndTime) override { return homeEndTime; }
  int QueryEndstop(double) override { return 0; }

 private:
  MCU* mcu;
  std::vector<StepperPtr> steppers;
};

class SimulatedPin final : public pins::PinObject {
 public:
  explicit SimulatedPin(MCU& mcu) : mcu(&mcu) {}
  MCU* GetMcu() const { return mcu; }

 private:
  MCU* mcu;
  double value = 0.;
};

}  // namespace zelto::mcu
