/*
 * Describes the TMC2208 family's registers and builds a driver object from a config section. The
 * tables are function-local statics, built on first use, so other drivers can derive their own
 * tables from them whatever the initialization order of the source files. NewTMC2208 hands the
 * tables to a UART transport, and the current, command and stealthChop helpers then work on that
 * transport's field cache. Values set during construction collect in this cache. Register makes
 * the loader known to the printer under the module name.
 */
#include "motionhost/internal/extras/tmc2208/tmc2208.h"

#include "common/format.h"
#include "motionhost/internal/extras/tmc/tmc.h"
#include "motionhost/internal/extras/tmc2130/tmc2130.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::tmc2208 {

using tmc::Bit;
using tmc::Bits;
using tmc::Reg;

// IOIN has a single address here although Fields() describes two layouts for it. The layout names
// with an @ are for decoding only and have no address of their own.
const tmc::RegisterMap& Registers() {
  static const tmc::RegisterMap kRegs = {
      {"GCONF", 0x00},    {"GSTAT", 0x01},     {"IFCNT", 0x02},       {"SLAVECONF", 0x03}, {"OTP_PROG", 0x04},
      {"OTP_READ", 0x05}, {"IOIN", 0x06},      {"FACTORY_CONF", 0x07}, {"IHOLD_IRUN", 0x10}, {"TPOWERDOWN", 0x11},
      {"TSTEP", 0x12},    {"TPWMTHRS", 0x13},  {"VACTUAL", 0x22},     {"MSCNT", 0x6a},     {"MSCURACT", 0x6b},
      {"CHOPCONF", 0x6c}, {"DRV_STATUS", 0x6f}, {"PWMCONF", 0x70},    {"PWM_SCALE", 0x71}, {"PWM_AUTO", 0x72},
  };
  return kRegs;
}

// Bits takes the high bit first, so Bits(10, 7) is a four-bit field that starts at bit 7. Several
// names, such as enn and dir, occur in both IOIN layouts at different positions, so decoding such
// a value needs the layout name that ReadTranslate picks.
const tmc::Fields& Fields() {
  static const tmc::Fields kFields({
      Reg("GCONF", {{"i_scale_analog", Bit(0)}, {"internal_rsense", Bit(1)}, {"en_spreadcycle", Bit(2)},
                    {"shaft", Bit(3)}, {"index_otpw", Bit(4)}, {"index_step", Bit(5)}, {"pdn_disable", Bit(6)},
                    {"mstep_reg_select", Bit(7)}, {"multistep_filt", Bit(8)}, {"test_mode", Bit(9)}}),
      Reg("GSTAT", {{"reset", Bit(0)}, {"drv_err", Bit(1)}, {"uv_cp", Bit(2)}}),
      Reg("IFCNT", {{"ifcnt", Bits(7, 0)}}),
      Reg("SLAVECONF", {{"senddelay", Bits(11, 8)}}),
      Reg("OTP_PROG", {{"otpbit", Bits(2, 0)}, {"otpbyte", Bits(5, 4)}, {"otpmagic", Bits(15, 8)}}),
      Reg("OTP_READ", {{"otp_fclktrim", Bits(4, 0)}, {"otp_ottrim", Bit(5)}, {"otp_internalrsense", Bit(6)},
                       {"otp_tbl", Bit(7)}, {"otp_pwm_grad", Bits(11, 8)}, {"otp_pwm_autograd", Bit(12)},
                       {"otp_tpwmthrs", Bits(15, 13)}, {"otp_pwm_ofs", Bit(16)}, {"otp_pwm_reg", Bit(17)},
                       {"otp_pwm_freq", Bit(18)}, {"otp_iholddelay", Bits(20, 19)}, {"otp_ihold", Bits(22, 21)},
                       {"otp_en_spreadcycle", Bit(23)}}),
      Reg("IOIN@TMC222x", {{"pdn_uart", Bit(1)}, {"spread", Bit(2)}, {"dir", Bit(3)}, {"enn", Bit(4)},
                           {"step", Bit(5)}, {"ms1", Bit(6)}, {"ms2", Bit(7)}, {"sel_a", Bit(8)},
                           {"version", Bits(31, 24)}}),
      Reg("IOIN@TMC220x", {{"enn", Bit(0)}, {"ms1", Bit(2)}, {"ms2", Bit(3)}, {"diag", Bit(4)}, {"pdn_uart", Bit(6)},
                           {"step", Bit(7)}, {"sel_a", Bit(8)}, {"dir", Bit(9)}, {"version", Bits(31, 24)}}),
      Reg("FACTORY_CONF", {{"fclktrim", Bits(4, 0)}, {"ottrim", Bits(9, 8)}}),
      Reg("IHOLD_IRUN", {{"ihold", Bits(4, 0)}, {"irun", Bits(12, 8)}, {"iholddelay", Bits(19, 16)}}),
      Reg("TPOWERDOWN", {{"tpowerdown", Bits(7, 0)}}),
      Reg("TSTEP", {{"tstep", Bits(19, 0)}}),
      Reg("TPWMTHRS", {{"tpwmthrs", Bits(19, 0)}}),
      Reg("VACTUAL", {{"vactual", Bits(23, 0)}}),
      Reg("MSCNT", {{"mscnt", Bits(9, 0)}}),
      Reg("MSCURACT", {{"cur_a", Bits(8, 0)}, {"cur_b", Bits(24, 16)}}),
      Reg("CHOPCONF", {{"toff", Bits(3, 0)}, {"hstrt", Bits(6, 4)}, {"hend", Bits(10, 7)}, {"tbl", Bits(16, 15)},
                       {"vsense", Bit(17)}, {"mres", Bits(27, 24)}, {"intpol", Bit(28)}, {"dedge", Bit(29)},
                       {"diss2g", Bit(30)}, {"diss2vs", Bit(31)}}),
      Reg("DRV_STATUS", {{"otpw", Bit(0)}, {"ot", Bit(1)}, {"s2ga", Bit(2)}, {"s2gb", Bit(3)}, {"s2vsa", Bit(4)},
                         {"s2vsb", Bit(5)}, {"ola", Bit(6)}, {"olb", Bit(7)}, {"t120", Bit(8)}, {"t143", Bit(9)},
                         {"t150", Bit(10)}, {"t157", Bit(11)}, {"cs_actual", Bits(20, 16)}, {"stealth", Bit(30)},
                         {"stst", Bit(31)}}),
      Reg("PWMCONF", {{"pwm_ofs", Bits(7, 0)}, {"pwm_grad", Bits(15, 8)}, {"pwm_freq", Bits(17, 16)},
                      {"pwm_autoscale", Bit(18)}, {"pwm_autograd", Bit(19)}, {"freewheel", Bits(21, 20)},
                      {"pwm_reg", Bits(27, 24)}, {"pwm_lim", Bits(31, 28)}}),
      Reg("PWM_SCALE", {{"pwm_scale_sum", Bits(7, 0)}, {"pwm_scale_auto", Bits(24, 16)}}),
      Reg("PWM_AUTO", {{"pwm_ofs_auto", Bits(7, 0)}, {"pwm_grad_auto", Bits(23, 16)}}),
  });
  return kFields;
}

// The registers of the map that are not listed, such as IHOLD_IRUN, TPWMTHRS and VACTUAL, are
// write-only on the chip. A name added here must also be in Registers().
const std::vector<std::string>& ReadRegisters() {
  static const std::vector<std::string> kRead = {"GCONF",  "GSTAT",    "IFCNT",      "OTP_READ", "IOIN",
                                                 "FACTORY_CONF", "TSTEP", "MSCNT", "MSCURACT", "CHOPCONF",
                                                 "DRV_STATUS", "PWMCONF", "PWM_SCALE", "PWM_AUTO"};
  return kRead;
}

// A field not named here is taken as unsigned. The nine-bit cur_a, for example, reads 0x1FF as -1
// because it is listed, and would read 511 otherwise.
const std::vector<std::string>& SignedFields() {
  // VACTUAL is a velocity in either direction (two's complement, 24 bits).
  static const std::vector<std::string> kSigned = {"cur_a", "cur_b", "pwm_scale_auto", "vactual"};
  return kSigned;
}

// Starts from the TMC2130 texts and adds those this family needs. sel_a returns a text for 0 too,
// so the chip type shows in a dump even when the bit is clear, while the short-circuit flags give
// an empty text when clear.
const tmc::FieldFormatters& FieldFormatters() {
  static const tmc::FieldFormatters kFormatters = tmc::MergeFormatters(
      tmc2130::FieldFormatters(),
      {
          {"sel_a", [](std::int64_t v) { return common::Sprintf("%d(%s)", v, v ? "TMC220x" : "TMC222x"); }},
          {"s2vsa", [](std::int64_t v) { return v ? std::string("1(ShortToSupply_A!)") : std::string(); }},
          {"s2vsb", [](std::int64_t v) { return v ? std::string("1(ShortToSupply_B!)") : std::string(); }},
      });
  return kFormatters;
}

// Bit 8 is sel_a in both layouts, so it can be tested before the layout is known. A raw IOIN of
// 0x21000100 has it set and is decoded as IOIN@TMC220x. The value itself passes through unchanged.
std::pair<std::string, std::uint32_t> ReadTranslate(const std::string& reg, std::uint32_t value) {
  if (reg == "IOIN") return {(value & 0x100) ? "IOIN@TMC220x" : "IOIN@TMC222x", value};
  return {reg, value};
}

// Each value is a default that the section can override through the field's own option. The loop
// stops at the first option that fails, and fields set before it keep their values in the cache.
common::Status ApplyFieldDefaults(const configfile::ConfigWrapper& config, tmc::FieldHelper& fields,
                                  const std::vector<FieldDefault>& defaults) {
  for (const auto& d : defaults) RETURN_IF_ERROR(fields.SetConfigField(config, d.field, value::Value(d.value)));
  return common::Ok();
}

// The order of the steps matters: the transport must exist before the helpers that take it, and
// each helper sets fields in the shared cache. Any failure returns at once, and no driver object
// is made.
common::Result<std::shared_ptr<TMCDriver>> NewTMC2208(const configfile::ConfigWrapper& config) {
  tmc::FieldHelper fields(Fields(), SignedFields(), FieldFormatters());
  // The 0 is the highest uart_address accepted, so this chip can only use address 0. The last
  // argument is the 12 MHz clock.
  auto mcu_tmc = TRY(tmc_uart::MCUTMCUart::New(config, Registers(), std::move(fields), 0, 12000000.));
  // fields has been moved into the transport, so from here on the cache is reached only through
  // this reference.
  tmc::FieldHelper& f = mcu_tmc->GetFields();
  // Makes the PDN_UART pin serve the UART alone instead of also acting as the standstill input.
  f.SetField("pdn_disable", 1);
  // The TMC2130 helper fits because this family has the same ihold, irun and vsense fields.
  std::shared_ptr<tmc::CurrentHelper> current = TRY(tmc2130::TMCCurrentHelper::New(config, *mcu_tmc));
  auto cmd = TRY(tmc::TMCCommandHelper::New(config, mcu_tmc, current));
  RETURN_IF_ERROR(cmd->SetupRegisterDump(ReadRegisters(), ReadTranslate));
  // Lets the mres field choose the microstep resolution instead of the MS1 and MS2 pins.
  f.SetField("mstep_reg_select", 1);
  RETURN_IF_ERROR(tmc::TMCStealthchopHelper(config, *mcu_tmc));
  // The pwm values show how the table ends up in a register: pwm_ofs 36 is 0x24, pwm_grad 14 is
  // 0x0E, pwm_freq 1 with both auto bits is 0x0D, and pwm_reg 8 with pwm_lim 12 is 0xC8, so
  // PWMCONF is cached as 0xC80D0E24.
  RETURN_IF_ERROR(ApplyFieldDefaults(config, f,
                                     {{"multistep_filt", 1}, {"toff", 3}, {"hstrt", 5}, {"hend", 0}, {"tbl", 2},
                                      {"iholddelay", 8}, {"pwm_ofs", 36}, {"pwm_grad", 14}, {"pwm_freq", 1},
                                      {"pwm_autoscale", 1}, {"pwm_autograd", 1}, {"freewheel", 0}, {"pwm_reg", 8},
                                      {"pwm_lim", 12}, {"tpowerdown", 20}}));
  return std::make_shared<TMCDriver>(mcu_tmc, cmd);
}

void Register() {
  printer::RegisterModule("tmc2208",
                          printer::Module{nullptr, [](const configfile::ConfigWrapper& c)
                                                       -> common::Result<configfile::ObjectPtr> {
                                            return configfile::ObjectPtr(TRY(NewTMC2208(c)));
                                          }});
}

}  // namespace zelto::extras::tmc2208
