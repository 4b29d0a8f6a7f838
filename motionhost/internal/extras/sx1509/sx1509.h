// The SX1509 16-line I/O expander on a microcontroller's I2C bus ([sx1509 NAME]): a pin
// chip "sx1509_NAME" whose lines PIN_0 to PIN_15 are digital outputs or PWM outputs
// (the expander's LED-driver intensity). The host keeps a shadow of the expander's
// registers and writes whole registers, timed to the print time of each change; at
// connect it resets the expander and writes the whole shadow.
//
// The board knows nothing of the expander's lines, so it cannot set them to their
// shutdown values when it stops: the host writes them on a shutdown it starts itself
// (M112, a host error), just before the emergency stop. When the board stops on its
// own it refuses every write from then on, and the lines keep their last values.
//
// Reactor only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::sx1509 {

// What the expander needs of its I2C device.
class I2CBus {
 public:
  virtual ~I2CBus() = default;
  virtual mcu::MCU* GetMcu() const = 0;
  virtual int GetOID() const = 0;
  virtual common::Status I2CWrite(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock,
                                  bool retry) = 0;
  virtual void I2CWriteNoack(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) = 0;
  // A write ahead of the timed ones still held, reaching the board before an emergency
  // stop sent after it; not waited for.
  virtual void I2CWriteBeforeStop(const bus::Bytes& data) = 0;
};

// The line number of "PIN_n"; the pin error "Invalid SX1509 pin name '%s'" otherwise
// (also for lines beyond 15).
common::Result<int> ParseSXPin(const std::string& pin);

class SX1509 final : public configfile::PrinterObject, public pins::Chip, public std::enable_shared_from_this<SX1509> {
 public:
  static common::Result<std::shared_ptr<SX1509>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<SX1509>> NewWithI2C(const configfile::ConfigWrapper& config,
                                                            std::shared_ptr<I2CBus> i2c);

  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;
  mcu::MCU* GetMcu() const { return i2c_->GetMcu(); }
  int GetOID() const { return i2c_->GetOID(); }
  common::Status HandleConnect();

  // The shadow registers (what the lines share).
  void SetBits(std::uint8_t reg, std::uint32_t bits);
  void ClearBits(std::uint8_t reg, std::uint32_t bits);
  void SetRegister(std::uint8_t reg, std::uint32_t value);
  // Writes the register at the print time, after every earlier write.
  void SendRegister(std::uint8_t reg, double print_time);
  std::uint32_t Shadow(std::uint8_t reg) const;
  // What a line is set to on a shutdown: a digital line's level (the data bit), a PWM
  // line's ON-intensity register value.
  void SetShutdownLevel(std::uint32_t bitmask, bool high);
  void SetShutdownIntensity(std::uint8_t reg, std::uint32_t value);
  // Writes every configured line's shutdown value at once, unless the board has
  // already stopped (it would refuse the writes).
  void HandleBeforeEmergencyStop();

 private:
  SX1509(configfile::Printer* printer, std::shared_ptr<I2CBus> i2c) : printer_(printer), i2c_(std::move(i2c)) {}
  std::uint32_t* Find(std::uint8_t reg);

  configfile::Printer* printer_;
  std::shared_ptr<I2CBus> i2c_;
  std::string name_;
  std::uint64_t last_clock_ = 0;
  std::map<std::uint8_t, std::uint32_t> reg_dict_;      // 16-bit register pairs
  std::map<std::uint8_t, std::uint32_t> reg_i_on_dict_;  // 8-bit ON intensities
  // The data bits of the digital lines and their levels on a shutdown.
  std::uint32_t shutdown_mask_ = 0, shutdown_bits_ = 0;
  std::map<std::uint8_t, std::uint32_t> shutdown_i_on_;  // the PWM lines' registers
};

// Registers the module "sx1509" (prefix sections only).
void Register();

}  // namespace zelto::extras::sx1509
