// The TMC2208 family (TMC220x and TMC222x, told apart by their IOIN layout) on a UART
// line: register map, field table, defaults and dump list. Its tables are the base of
// the TMC2209's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/command.h"
#include "motionhost/internal/extras/tmc/fields.h"
#include "motionhost/internal/extras/tmc_uart/tmc_uart.h"

namespace zelto::extras::tmc2208 {

const tmc::RegisterMap& Registers();
const tmc::Fields& Fields();
const std::vector<std::string>& ReadRegisters();
const std::vector<std::string>& SignedFields();
const tmc::FieldFormatters& FieldFormatters();
// The dump name of IOIN by its sel_a bit; every other register unchanged.
std::pair<std::string, std::uint32_t> ReadTranslate(const std::string& reg, std::uint32_t value);

// A driver section's object: its status and phase offset are the command helper's.
class TMCDriver final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  TMCDriver(std::shared_ptr<tmc_uart::MCUTMCUart> mcu_tmc, std::shared_ptr<tmc::TMCCommandHelper> cmd)
      : mcu_tmc_(std::move(mcu_tmc)), cmd_helper_(std::move(cmd)) {}
  value::Value GetStatus(double eventtime) override { return cmd_helper_->GetStatus(eventtime); }
  std::pair<std::optional<int>, int> GetPhaseOffset() const { return cmd_helper_->GetPhaseOffset(); }
  const std::shared_ptr<tmc_uart::MCUTMCUart>& Transport() const { return mcu_tmc_; }
  const std::shared_ptr<tmc::TMCCommandHelper>& CommandHelper() const { return cmd_helper_; }
  // Kept alive with the driver (the virtual endstop of a TMC2209).
  std::shared_ptr<void> extra;

 private:
  std::shared_ptr<tmc_uart::MCUTMCUart> mcu_tmc_;
  std::shared_ptr<tmc::TMCCommandHelper> cmd_helper_;
};

// One configuration field and its default, applied in table order.
struct FieldDefault {
  const char* field;
  std::int64_t value;
};
common::Status ApplyFieldDefaults(const configfile::ConfigWrapper& config, tmc::FieldHelper& fields,
                                  const std::vector<FieldDefault>& defaults);

common::Result<std::shared_ptr<TMCDriver>> NewTMC2208(const configfile::ConfigWrapper& config);
// Registers the module "tmc2208" (prefix sections only).
void Register();

}  // namespace zelto::extras::tmc2208
