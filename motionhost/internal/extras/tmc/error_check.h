// The periodic checks of an enabled TMC driver: once a second its status register and
// its global status register are read, every change of the interesting bits is
// logged, and overtemperature, a short or a reset shuts the printer down. Drivers with
// a temperature ADC also report the chip temperature.
//
// Everything runs on the reactor. The status map is rebuilt by the check that read a
// changed status value; GetStatus only reads what the checks left.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/interfaces.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::tmc {

class TMCErrorCheck : public std::enable_shared_from_this<TMCErrorCheck> {
 public:
  static common::Result<std::shared_ptr<TMCErrorCheck>> New(const configfile::ConfigWrapper& config,
                                                            MCUTMC& mcu_tmc);

  // Returns whether the driver reported a reset since the last checks.
  common::Result<bool> StartChecks();
  void StopChecks();
  bool Running() const { return check_timer_ != nullptr; }
  // {"drv_status": map or null, "temperature": number or null}
  value::Map GetStatus(double eventtime) const;

 private:
  struct RegisterInfo {
    std::uint32_t last_value = 0;
    std::string reg_name;
    std::uint32_t mask = 0;
    std::uint32_t err_mask = 0;
    std::uint32_t cs_actual_mask = 0;
  };
  TMCErrorCheck(printer::Printer* printer, MCUTMC& mcu_tmc) : printer_(printer), mcu_tmc_(mcu_tmc) {}
  // Reads a register with retries; returns the error bits it cleared.
  common::Result<std::uint32_t> QueryRegister(RegisterInfo& info, bool try_clear);
  double DoPeriodicCheck(double eventtime);
  void NoteStatusValue(std::uint32_t value);

  printer::Printer* printer_;
  MCUTMC& mcu_tmc_;
  std::string stepper_name_;
  reactor::TimerPtr check_timer_;
  std::optional<RegisterInfo> gstat_reg_info_;
  RegisterInfo drv_status_reg_info_;
  bool clear_gstat_ = true;
  std::string irun_field_ = "irun";
  std::optional<std::uint32_t> adc_temp_;
  std::string adc_temp_reg_;
  // The status value last turned into `drv_fields_`, and that map.
  std::optional<std::uint32_t> last_drv_status_;
  value::Value drv_fields_;
};

}  // namespace zelto::extras::tmc
