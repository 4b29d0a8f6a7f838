// Chips that set analog levels on a board: the digital potentiometers AD5206 (SPI),
// MCP4451 and MCP4018 (I2C) and the DACs DAC084S085 (SPI) and MCP4728 (I2C). Each
// [<chip> NAME] section gives channel values from 0 to `scale`; each is turned into
// the chip's code and written once, while the configuration loads (SPI writes become
// init commands of the microcontroller, I2C writes go out at connect). Only the
// MCP4018 changes at run time, through SET_DIGIPOT.
//
// Reactor only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::extras::dac {

// What the chips need of their bus device.
class SPIBus {
 public:
  virtual ~SPIBus() = default;
  virtual void SPISend(const bus::Bytes& data) = 0;
};
class I2CBus {
 public:
  virtual ~I2CBus() = default;
  virtual int GetI2CAddress() const = 0;
  virtual common::Status I2CWrite(const bus::Bytes& data) = 0;
};

// The code of a channel value: value × full scale / scale, rounded (half up) or
// truncated toward zero.
int Code(double value, double scale, int full_scale, bool rounded);

// One kind of multi-channel chip: its module, bus defaults, channels and write format.
struct ChannelChip {
  const char* module;
  bool spi;
  int spi_mode;
  int default_speed;
  int default_addr;  // -1: `i2c_address` is required
  std::vector<std::string> channels;  // options in the order written
  std::vector<int> registers;         // the register of each channel (its index when empty)
  int full_scale;
  bool rounded;
  bus::Bytes (*write)(int reg, int code);
};
const ChannelChip& AD5206();
const ChannelChip& DAC084S085();
const ChannelChip& MCP4451();
const ChannelChip& MCP4728();

// A configured multi-channel chip, the printer object of its section.
class ChannelDevice final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<ChannelDevice>> New(const configfile::ConfigWrapper& config,
                                                            const ChannelChip& chip);
  static common::Result<std::shared_ptr<ChannelDevice>> NewWithSPI(const configfile::ConfigWrapper& config,
                                                                   const ChannelChip& chip,
                                                                   std::shared_ptr<SPIBus> spi);
  static common::Result<std::shared_ptr<ChannelDevice>> NewWithI2C(const configfile::ConfigWrapper& config,
                                                                   const ChannelChip& chip,
                                                                   std::shared_ptr<I2CBus> i2c);
  common::Status Write(int reg, int code);

 private:
  ChannelDevice(const ChannelChip& chip, std::shared_ptr<SPIBus> spi, std::shared_ptr<I2CBus> i2c)
      : chip_(chip), spi_(std::move(spi)), i2c_(std::move(i2c)) {}
  common::Status Configure(const configfile::ConfigWrapper& config);

  const ChannelChip& chip_;
  std::shared_ptr<SPIBus> spi_;
  std::shared_ptr<I2CBus> i2c_;
  double scale_ = 1.;
};

// The MCP4018: one wiper, set at every connect and by SET_DIGIPOT.
class MCP4018 final : public configfile::PrinterObject, public std::enable_shared_from_this<MCP4018> {
 public:
  static common::Result<std::shared_ptr<MCP4018>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<MCP4018>> NewWithI2C(const configfile::ConfigWrapper& config,
                                                             std::shared_ptr<I2CBus> i2c);
  common::Status SetDAC(double value);
  common::Status CmdSetDigipot(gcode::GCodeCommand& gcmd);

 private:
  explicit MCP4018(std::shared_ptr<I2CBus> i2c) : i2c_(std::move(i2c)) {}

  std::shared_ptr<I2CBus> i2c_;
  double scale_ = 1.;
  double start_value_ = 0.;
  std::string name_;
};

// Registers the modules "ad5206", "dac084S085", "mcp4451", "mcp4728" and "mcp4018"
// (prefix sections only).
void Register();

}  // namespace zelto::extras::dac
