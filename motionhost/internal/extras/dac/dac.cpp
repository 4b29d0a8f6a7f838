#include "motionhost/internal/extras/dac/dac.h"

#include <cmath>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::dac {

using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

namespace {

class MCUSPIBus final : public SPIBus {
 public:
  explicit MCUSPIBus(std::shared_ptr<bus::MCUSPI> spi) : spi_(std::move(spi)) {}
  void SPISend(const bus::Bytes& data) override { spi_->SPISend(data); }

 private:
  std::shared_ptr<bus::MCUSPI> spi_;
};

class MCUI2CBus final : public I2CBus {
 public:
  explicit MCUI2CBus(std::shared_ptr<bus::MCUI2C> i2c) : i2c_(std::move(i2c)) {}
  int GetI2CAddress() const override { return i2c_->GetI2CAddress(); }
  common::Status I2CWrite(const bus::Bytes& data) override { return i2c_->I2CWrite(data, 0, 0, true); }

 private:
  std::shared_ptr<bus::MCUI2C> i2c_;
};

common::Result<std::shared_ptr<I2CBus>> I2CFromConfig(const configfile::ConfigWrapper& config, int default_addr) {
  std::vector<bus::I2CConfigOption> options = {bus::I2CDefaultSpeed(100000)};
  if (default_addr >= 0) options.push_back(bus::I2CDefaultAddr(default_addr));
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, options));
  return std::shared_ptr<I2CBus>(std::make_shared<MCUI2CBus>(std::move(i2c)));
}

std::uint8_t Byte(int v) { return static_cast<std::uint8_t>(v & 0xFF); }

}  // namespace

int Code(double value, double scale, int full_scale, bool rounded) {
  return static_cast<int>(std::trunc(value * full_scale / scale + (rounded ? 0.5 : 0.)));
}

const ChannelChip& AD5206() {
  static const ChannelChip kChip{
      "ad5206", true, 0, 25000000, -1,
      {"channel_1", "channel_2", "channel_3", "channel_4", "channel_5", "channel_6"}, {}, 255, true,
      [](int channel, int code) { return bus::Bytes{Byte(channel), Byte(code)}; }};
  return kChip;
}

const ChannelChip& DAC084S085() {
  // The channel in bits 7-6, 01 (write and update) in bits 5-4, then the code.
  static const ChannelChip kChip{"dac084S085", true, 1, 10000000, -1,
                                 {"channel_A", "channel_B", "channel_C", "channel_D"}, {}, 255, false,
                                 [](int channel, int code) {
                                   return bus::Bytes{Byte(0x10 | (channel * 64) | ((code >> 4) & 0x0F)),
                                                     Byte((code * 16) & 0xF0)};
                                 }};
  return kChip;
}

const ChannelChip& MCP4451() {
  // The register in bits 7-4, the write command 00, then the top two of the ten code bits.
  static const ChannelChip kChip{"mcp4451", false, 0, 0, -1, {"wiper_0", "wiper_1", "wiper_2", "wiper_3"},
                                 {0, 1, 6, 7}, 255, true, [](int reg, int code) {
                                   return bus::Bytes{Byte((reg * 16) | ((code >> 8) & 0x03)), Byte(code)};
                                 }};
  return kChip;
}

const ChannelChip& MCP4728() {
  // Multi-write of one channel, then the internal reference, normal power, gain 1.
  static const ChannelChip kChip{"mcp4728", false, 0, 0, 96, {"channel_a", "channel_b", "channel_c", "channel_d"},
                                 {}, 4095, true, [](int channel, int code) {
                                   return bus::Bytes{Byte(0x40 | (channel * 2)), Byte(0x80 | ((code >> 8) & 0x0F)),
                                                     Byte(code)};
                                 }};
  return kChip;
}

// ---- Multi-channel chips -----------------------------------------------------------------

common::Result<std::shared_ptr<ChannelDevice>> ChannelDevice::New(const configfile::ConfigWrapper& config,
                                                                  const ChannelChip& chip) {
  if (chip.spi) {
    auto spi = TRY(bus::NewMCUSPIFromConfig(
        config, chip.spi_mode, {bus::SPIPinOption("enable_pin"), bus::SPIDefaultSpeed(chip.default_speed)}));
    return NewWithSPI(config, chip, std::make_shared<MCUSPIBus>(std::move(spi)));
  }
  return NewWithI2C(config, chip, TRY(I2CFromConfig(config, chip.default_addr)));
}

common::Result<std::shared_ptr<ChannelDevice>> ChannelDevice::NewWithSPI(const configfile::ConfigWrapper& config,
                                                                         const ChannelChip& chip,
                                                                         std::shared_ptr<SPIBus> spi) {
  std::shared_ptr<ChannelDevice> d(new ChannelDevice(chip, std::move(spi), nullptr));
  RETURN_IF_ERROR(d->Configure(config));
  return d;
}

common::Result<std::shared_ptr<ChannelDevice>> ChannelDevice::NewWithI2C(const configfile::ConfigWrapper& config,
                                                                         const ChannelChip& chip,
                                                                         std::shared_ptr<I2CBus> i2c) {
  std::shared_ptr<ChannelDevice> d(new ChannelDevice(chip, nullptr, std::move(i2c)));
  RETURN_IF_ERROR(d->Configure(config));
  return d;
}

common::Status ChannelDevice::Write(int reg, int code) {
  const bus::Bytes data = chip_.write(reg, code);
  if (spi_) {
    spi_->SPISend(data);
    return common::Ok();
  }
  return i2c_->I2CWrite(data);
}

common::Status ChannelDevice::Configure(const configfile::ConfigWrapper& config) {
  const bool mcp4451 = &chip_ == &MCP4451();
  if (mcp4451) {
    const int addr = i2c_->GetI2CAddress();
    if (addr < 44 || addr > 47) return common::Fail(errors::NewConfigError("mcp4451 address must be between 44 and 47"));
  }
  scale_ = TRY(config.GetFloat("scale", Default(1.), Above(0.)));
  if (mcp4451) {
    // Terminal control: every terminal connected, every wiper enabled.
    RETURN_IF_ERROR(Write(4, 255));
    RETURN_IF_ERROR(Write(10, 255));
  }
  for (std::size_t i = 0; i < chip_.channels.size(); ++i) {
    const std::string& option = chip_.channels[i];
    if (!config.GetFileConfig().HasOption(config.GetName(), option)) continue;
    const double value = TRY(config.GetFloat(option, Min(0.), Max(scale_)));
    const int reg = chip_.registers.empty() ? static_cast<int>(i) : chip_.registers[i];
    RETURN_IF_ERROR(Write(reg, Code(value, scale_, chip_.full_scale, chip_.rounded)));
  }
  return common::Ok();
}

// ---- MCP4018 -----------------------------------------------------------------------------

common::Result<std::shared_ptr<MCP4018>> MCP4018::New(const configfile::ConfigWrapper& config) {
  return NewWithI2C(config, TRY(I2CFromConfig(config, 47)));
}

common::Result<std::shared_ptr<MCP4018>> MCP4018::NewWithI2C(const configfile::ConfigWrapper& config,
                                                             std::shared_ptr<I2CBus> i2c) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<MCP4018> d(new MCP4018(std::move(i2c)));
  d->scale_ = TRY(config.GetFloat("scale", Default(1.), Above(0.)));
  d->start_value_ = TRY(config.GetFloat("wiper", Min(0.), Max(d->scale_)));
  std::weak_ptr<MCP4018> weak = d;
  printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    // A failed write leaves the wiper as it was; the next connect tries again.
    if (auto self = weak.lock()) (void)self->SetDAC(self->start_value_);
    return common::Result<value::Value>(std::in_place);
  });
  d->name_ = output_common::SectionSecondWord(config.GetName());
  gcode::GCodeDispatch* gcode = TRY(output_common::LookupGcode(*printer));
  RETURN_IF_ERROR(
      output_common::RegisterMux(*gcode, "SET_DIGIPOT", "DIGIPOT", d->name_, d, &MCP4018::CmdSetDigipot, "Set digipot value"));
  return d;
}

common::Status MCP4018::SetDAC(double value) {
  return i2c_->I2CWrite({Byte(Code(value, scale_, 127, true))});
}

common::Status MCP4018::CmdSetDigipot(gcode::GCodeCommand& gcmd) {
  if (!gcmd.GetOptional("WIPER")) return common::Ok();
  const double wiper = TRY(gcmd.GetFloatDefault("WIPER", 0., {gcode::Min(0.), gcode::Max(scale_)}));
  RETURN_IF_ERROR(SetDAC(wiper));
  gcmd.RespondInfo(common::Sprintf("New value for DIGIPOT = %s, wiper = %.2f", name_, wiper), true);
  return common::Ok();
}

void Register() {
  for (const ChannelChip* chip : {&AD5206(), &DAC084S085(), &MCP4451(), &MCP4728()}) {
    printer::RegisterModule(chip->module,
                            printer::Module{nullptr, output_common::Loader([chip](const configfile::ConfigWrapper& c) {
                                              return ChannelDevice::New(c, *chip);
                                            })});
  }
  printer::RegisterModule("mcp4018", printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& c) {
                                                       return MCP4018::New(c);
                                                     })});
}

}  // namespace zelto::extras::dac
