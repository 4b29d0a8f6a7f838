// The TMC5160 driver on SPI (sections [tmc5160 STEPPER]), on the daisy-chain transport
// of the TMC2130. Its current is set through the chip's global scaler instead of a
// sense-voltage switch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/driver.h"
#include "motionhost/internal/extras/tmc/interfaces.h"

namespace zelto::extras::tmc5160 {

const tmc::RegisterMap& Registers();
const tmc::Fields& Fields();
const std::vector<std::string>& ReadRegisters();
const std::vector<std::string>& SignedFields();
const tmc::FieldFormatters& FieldFormatters();

struct CurrentBits {
  int globalscaler = 0, irun = 0, ihold = 0;
  bool operator==(const CurrentBits&) const = default;
};
// The scaler (0 for the full scale of 256) and current scales of a run and hold current
// (A) with a sense resistor (ohm).
CurrentBits CalcCurrent(double run_current, double hold_current, double sense_resistor);
int CalcGlobalscaler(double current, double sense_resistor);

class TMC5160CurrentHelper final : public tmc::CurrentHelper {
 public:
  static common::Result<std::shared_ptr<TMC5160CurrentHelper>> New(const configfile::ConfigWrapper& config,
                                                                   tmc::MCUTMC& mcu_tmc);
  tmc::CurrentInfo GetCurrent() const override;
  common::Status SetCurrent(double run_current, std::optional<double> hold_current, double print_time) override;

 private:
  explicit TMC5160CurrentHelper(tmc::MCUTMC& mcu_tmc) : mcu_tmc_(mcu_tmc) {}
  // The current of a cached current-scale field.
  double CurrentFromField(const std::string& field) const;

  tmc::MCUTMC& mcu_tmc_;
  double req_hold_ = 0;
  double sense_resistor_ = 0.075;
};

common::Result<std::shared_ptr<tmc::TMCDriverObject>> NewTMC5160(const configfile::ConfigWrapper& config);
// Registers the module "tmc5160" (prefix sections only).
void Register();

}  // namespace zelto::extras::tmc5160
