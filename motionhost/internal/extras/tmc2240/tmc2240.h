// The TMC2240 driver (sections [tmc2240 STEPPER]), on a UART line when the section names
// a `uart_pin` and on the SPI daisy-chain transport otherwise. Its full-scale current
// follows the reference resistor and a current range chosen once from the run current.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/driver.h"
#include "motionhost/internal/extras/tmc/interfaces.h"

namespace zelto::extras::tmc2240 {

const tmc::RegisterMap& Registers();
const tmc::Fields& Fields();
const std::vector<std::string>& ReadRegisters();
const std::vector<std::string>& SignedFields();
const tmc::FieldFormatters& FieldFormatters();

// The RMS full-scale current (A) of a current range with a reference resistor (ohm).
double IfsRMS(int current_range, double rref);
// The smallest range whose full scale holds the current (3 when none does).
int CalcCurrentRange(double current, double rref);

struct CurrentBits {
  int globalscaler = 0, irun = 0, ihold = 0;
  bool operator==(const CurrentBits&) const = default;
};
CurrentBits CalcCurrent(double run_current, double hold_current, double ifs);

class TMC2240CurrentHelper final : public tmc::CurrentHelper {
 public:
  static common::Result<std::shared_ptr<TMC2240CurrentHelper>> New(const configfile::ConfigWrapper& config,
                                                                   tmc::MCUTMC& mcu_tmc);
  tmc::CurrentInfo GetCurrent() const override;
  common::Status SetCurrent(double run_current, std::optional<double> hold_current, double print_time) override;

 private:
  explicit TMC2240CurrentHelper(tmc::MCUTMC& mcu_tmc) : mcu_tmc_(mcu_tmc) {}
  // The full scale of the cached current range.
  double Ifs() const;
  double CurrentFromField(const std::string& field) const;

  tmc::MCUTMC& mcu_tmc_;
  double rref_ = 12000;
  double req_hold_ = 0;
};

common::Result<std::shared_ptr<tmc::TMCDriverObject>> NewTMC2240(const configfile::ConfigWrapper& config);
// Registers the module "tmc2240" (prefix sections only).
void Register();

}  // namespace zelto::extras::tmc2240
