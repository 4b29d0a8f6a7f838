/*
 * Extends the TMC2208 tables and builds a TMC2209 driver of the same TMCDriver class. The tables
 * are derived once from copies, so the base tables stay as they are for TMC2208 sections in the
 * same process. NewTMC2209 follows the sequence of the TMC2208 loader, with a virtual endstop and
 * a CoolStep threshold added and with its own defaults.
 */
#include "motionhost/internal/extras/tmc2209/tmc2209.h"

#include "motionhost/internal/extras/tmc/tmc.h"
#include "motionhost/internal/extras/tmc/virtual_endstop.h"
#include "motionhost/internal/extras/tmc2130/tmc2130.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::tmc2209 {

using tmc::Bit;
using tmc::Bits;
using tmc::Reg;

const tmc::RegisterMap& Registers() {
  static const tmc::RegisterMap kRegs = tmc::MergeRegisters(
      tmc2208::Registers(), {{"TCOOLTHRS", 0x14}, {"SGTHRS", 0x40}, {"SG_RESULT", 0x41}, {"COOLCONF", 0x42}});
  return kRegs;
}

// Copy() comes first because Add works on the object it is called on, and the base is a shared
// static. The plain IOIN entry joins the two inherited IOIN@ layouts and does not replace them, so
// sel_a can still be looked up.
const tmc::Fields& Fields() {
  static const tmc::Fields kFields = tmc2208::Fields().Copy().Add({
      Reg("COOLCONF", {{"semin", Bits(3, 0)}, {"seup", Bits(6, 5)}, {"semax", Bits(11, 8)}, {"sedn", Bits(14, 13)},
                       {"seimin", Bit(15)}}),
      Reg("IOIN", {{"enn", Bit(0)}, {"ms1", Bit(2)}, {"ms2", Bit(3)}, {"diag", Bit(4)}, {"pdn_uart", Bit(6)},
                   {"step", Bit(7)}, {"spread_en", Bit(8)}, {"dir", Bit(9)}, {"version", Bits(31, 24)}}),
      Reg("SGTHRS", {{"sgthrs", Bits(7, 0)}}),
      Reg("SG_RESULT", {{"sg_result", Bits(9, 0)}}),
      Reg("TCOOLTHRS", {{"tcoolthrs", Bits(19, 0)}}),
  });
  return kFields;
}

// auto drops the reference and makes a copy, so push_back does not touch the TMC2208 list.
const std::vector<std::string>& ReadRegisters() {
  static const std::vector<std::string> kRead = [] {
    auto r = tmc2208::ReadRegisters();
    r.push_back("SG_RESULT");
    return r;
  }();
  return kRead;
}

common::Result<std::shared_ptr<tmc2208::TMCDriver>> NewTMC2209(const configfile::ConfigWrapper& config) {
  tmc::FieldHelper fields(Fields(), tmc2208::SignedFields(), tmc2208::FieldFormatters());
  // Addresses 0 to 3 are accepted, which lets four chips share one line.
  auto mcu_tmc = TRY(tmc_uart::MCUTMCUart::New(config, Registers(), std::move(fields), 3, 12000000.));
  tmc::FieldHelper& f = mcu_tmc->GetFields();
  f.SetField("pdn_disable", 1);
  // Chips that share a line need a send delay of at least 2, so that one does not take another's
  // reply for a request. The field starts at bit 8, so SLAVECONF becomes 0x200.
  f.SetField("senddelay", 2);
  auto endstop = TRY(tmc::TMCVirtualEndstop::New(config, *mcu_tmc));
  std::shared_ptr<tmc::CurrentHelper> current = TRY(tmc2130::TMCCurrentHelper::New(config, *mcu_tmc));
  auto cmd = TRY(tmc::TMCCommandHelper::New(config, mcu_tmc, current));
  // No translate function is passed: IOIN has a fixed layout here, and its bit 8 is spread_en,
  // which says nothing about the chip type.
  RETURN_IF_ERROR(cmd->SetupRegisterDump(ReadRegisters()));
  f.SetField("mstep_reg_select", 1);
  RETURN_IF_ERROR(tmc::TMCStealthchopHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCVcoolthrsHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc2208::ApplyFieldDefaults(
      config, f,
      {{"multistep_filt", 1}, {"index_otpw", 1}, {"toff", 3}, {"hstrt", 5}, {"hend", 0}, {"tbl", 2}, {"semin", 0},
       {"seup", 0}, {"semax", 0}, {"sedn", 0}, {"seimin", 0}, {"iholddelay", 8}, {"pwm_ofs", 36}, {"pwm_grad", 14},
       {"pwm_freq", 1}, {"pwm_autoscale", 1}, {"pwm_autograd", 1}, {"freewheel", 0}, {"pwm_reg", 8}, {"pwm_lim", 12},
       {"tpowerdown", 20}, {"sgthrs", 0}}));
  auto driver = std::make_shared<tmc2208::TMCDriver>(mcu_tmc, cmd);
  // The local pointer ends with this function, so the driver takes a share. A shared_ptr<void>
  // still destroys the object through its real type.
  driver->extra = endstop;
  return driver;
}

void Register() {
  printer::RegisterModule("tmc2209",
                          printer::Module{nullptr, [](const configfile::ConfigWrapper& c)
                                                       -> common::Result<configfile::ObjectPtr> {
                                            return configfile::ObjectPtr(TRY(NewTMC2209(c)));
                                          }});
}

}  // namespace zelto::extras::tmc2209
