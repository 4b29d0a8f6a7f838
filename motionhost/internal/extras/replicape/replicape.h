// The Replicape expansion board ([replicape]): a pin chip "replicape" whose pins are
// the board's named outputs. Its PCA9685 channels (heater and fan outputs, stepper
// current references) run through dedicated commands of the host microcontroller;
// five shift registers on a Linux SPI device configure the stepper drivers; an
// output-enable pin switches the PCA9685 outputs on while any channel is on; two servo
// outputs use the host's own PWM chip.
//
// Reactor only; a channel's enable bookkeeping is handed to the reactor as a callback
// of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::replicape {

// Where the board's Linux devices are found; tests point these elsewhere.
inline std::string SpiMasterPath = "/sys/devices/platform/ocp/481a0000.spi/spi_master/spi2";
inline std::string PwmChipDir = "/sys/devices/platform/ocp/48302000.epwmss/48302200.pwm/pwm/";

class Replicape final : public configfile::PrinterObject,
                        public pins::Chip,
                        public std::enable_shared_from_this<Replicape> {
 public:
  static common::Result<std::shared_ptr<Replicape>> New(const configfile::ConfigWrapper& config);
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;

  mcu::MCU* HostMcu() const { return host_mcu_; }
  // The shift-register bytes (h port first) with all stepper channels off, and with any on.
  const bus::Bytes& Disabled() const { return sr_disabled_; }
  const bus::Bytes& Enabled() const { return sr_enabled_; }
  // The current reference of a stepper channel (11 to 15) as a fraction of full scale.
  std::map<int, double> StepperDACs() const { return stepper_dacs_; }

  // What a channel reports (public for its channel objects).
  void NoteStartValue(int channel, double start, double shutdown);
  void NoteEnable(double print_time, int channel, bool on);

 private:
  enum class Kind { kPwm, kStepperEnable };
  struct PinSpec {
    Kind kind;
    int channel;
  };
  Replicape() = default;
  common::Result<pins::PinObjectPtr> NewServo(const pins::PinParams& params);
  void SendShiftRegisters(const bus::Bytes& bytes, double print_time);

  configfile::Printer* printer_ = nullptr;
  mcu::MCU* host_mcu_ = nullptr;
  std::shared_ptr<mcu::DigitalOutPin> enable_pin_;
  bool pwm_start_ = false, pwm_shutdown_ = false;
  double last_enable_time_ = 0.;
  std::map<std::string, PinSpec> pins_;
  std::map<std::string, int> servo_pins_;
  std::map<int, double> stepper_dacs_;
  std::map<int, bool> enabled_channels_;
  bus::Bytes sr_disabled_, sr_enabled_;
  std::shared_ptr<bus::MCUSPI> sr_spi_;
};

// Registers the module "replicape" (the one-word section only).
void Register();

}  // namespace zelto::extras::replicape
