// The TMC2660 driver (sections [tmc2660 STEPPER]). It speaks 20-bit SPI datagrams: five
// write-only registers, and a status word returned with every datagram whose content
// the `rdsel` field of DRVCONF selects, so it has a transport of its own. Its current
// is the scale `cs` with the sense-voltage switch `vsense`, optionally reduced while the
// printer is idle.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/driver.h"
#include "motionhost/internal/extras/tmc/interfaces.h"
#include "motionhost/internal/extras/tmc2130/spi_chain.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::tmc2660 {

const tmc::RegisterMap& Registers();
const tmc::Fields& Fields();
// The status words that can be read; a name's position is the `rdsel` that reads it.
const std::vector<std::string>& ReadRegisters();
const std::vector<std::string>& SignedFields();
const tmc::FieldFormatters& FieldFormatters();

// The three bytes of a write: the address holds the register selector, the value bits
// 16 to 0 follow.
bus::Bytes Datagram(std::uint8_t address, std::uint32_t value);

class MCUTMC2660SPI final : public tmc::MCUTMC {
 public:
  static common::Result<std::shared_ptr<MCUTMC2660SPI>> New(const configfile::ConfigWrapper& config,
                                                            tmc::FieldHelper fields);
  MCUTMC2660SPI(std::shared_ptr<tmc2130::SPIBus> spi, reactor::MutexPtr mutex, tmc::FieldHelper fields,
                bool no_replies)
      : spi_(std::move(spi)), mutex_(std::move(mutex)), fields_(std::move(fields)), no_replies_(no_replies) {}

  tmc::FieldHelper& GetFields() override { return fields_; }
  mcu::MCU* GetMCU() const override { return spi_->GetMcu(); }
  common::Result<std::uint32_t> GetRegister(const std::string& reg) override;
  common::Result<value::Map> GetRegisterRaw(const std::string& reg) override;
  // The driver runs on no clock of its own.
  std::optional<double> GetTMCFrequency() const override { return std::nullopt; }
  const tmc::RegisterMap& NameToReg() const override { return Registers(); }
  common::Status SetRegister(const std::string& reg, std::uint32_t value,
                             std::optional<double> print_time = std::nullopt) override;

 private:
  std::shared_ptr<tmc2130::SPIBus> spi_;
  reactor::MutexPtr mutex_;
  tmc::FieldHelper fields_;
  bool no_replies_;
};

struct CurrentBits {
  int vsense = 0, cs = 0;
  bool operator==(const CurrentBits&) const = default;
};
CurrentBits CalcCurrent(double current, double sense_resistor);

class TMC2660CurrentHelper final : public tmc::CurrentHelper,
                                   public std::enable_shared_from_this<TMC2660CurrentHelper> {
 public:
  static common::Result<std::shared_ptr<TMC2660CurrentHelper>> New(const configfile::ConfigWrapper& config,
                                                                   tmc::MCUTMC& mcu_tmc);
  tmc::CurrentInfo GetCurrent() const override;
  // The hold current is not used: the driver has none.
  common::Status SetCurrent(double run_current, std::optional<double> hold_current, double print_time) override;
  // The idle-timeout handlers (public for tests): the reduced current from the print
  // time of going idle, the full current 0.1 s before printing resumes.
  void HandleReady(double print_time);
  void HandlePrinting(double print_time);

 private:
  TMC2660CurrentHelper(printer::Printer* printer, tmc::MCUTMC& mcu_tmc) : printer_(printer), mcu_tmc_(mcu_tmc) {}
  common::Status UpdateCurrent(double current, double print_time);
  // Runs the change on the reactor; a failure shuts the printer down.
  void ScheduleUpdate(std::function<double()> current, double print_time);

  printer::Printer* printer_;
  tmc::MCUTMC& mcu_tmc_;
  double current_ = 0;
  double sense_resistor_ = 0;
  int idle_percent_ = 100;
};

common::Result<std::shared_ptr<tmc::TMCDriverObject>> NewTMC2660(const configfile::ConfigWrapper& config);
// Registers the module "tmc2660" (prefix sections only).
void Register();

}  // namespace zelto::extras::tmc2660
