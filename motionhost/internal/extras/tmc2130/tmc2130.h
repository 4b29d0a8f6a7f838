// The TMC2130 driver on SPI (sections [tmc2130 STEPPER]), and what the rest of its
// family shares with it: the current setting through a sense resistor (`vsense`,
// `irun`, `ihold`) and the display texts of the family's fields in register dumps. The
// TMC2208 and TMC2209 drivers build on both, the TMC5160, TMC2240 and TMC2660 on the
// display texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/driver.h"
#include "motionhost/internal/extras/tmc/interfaces.h"

namespace zelto::extras::tmc2130 {

// Display texts of the family's fields.
const tmc::FieldFormatters& FieldFormatters();

struct CurrentBits {
  int vsense = 0, irun = 0, ihold = 0;
  bool operator==(const CurrentBits&) const = default;
};
// The register bits of a run and hold current (A) with a sense resistor (ohm).
CurrentBits CalcCurrent(double run_current, double hold_current, double sense_resistor);
// The current (A) of a current scale at a full-scale voltage choice.
double CalcCurrentFromBits(int bits, int vsense, double sense_resistor);

class TMCCurrentHelper final : public tmc::CurrentHelper {
 public:
  static common::Result<std::shared_ptr<TMCCurrentHelper>> New(const configfile::ConfigWrapper& config,
                                                               tmc::MCUTMC& mcu_tmc);
  tmc::CurrentInfo GetCurrent() const override;
  common::Status SetCurrent(double run_current, std::optional<double> hold_current, double print_time) override;

 private:
  explicit TMCCurrentHelper(tmc::MCUTMC& mcu_tmc) : mcu_tmc_(mcu_tmc) {}
  tmc::MCUTMC& mcu_tmc_;
  double req_hold_ = 0;
  double sense_resistor_ = 0.11;
};

const tmc::RegisterMap& Registers();
const tmc::Fields& Fields();
const std::vector<std::string>& ReadRegisters();
const std::vector<std::string>& SignedFields();

common::Result<std::shared_ptr<tmc::TMCDriverObject>> NewTMC2130(const configfile::ConfigWrapper& config);
// Registers the module "tmc2130" (prefix sections only).
void Register();

}  // namespace zelto::extras::tmc2130
