/*
 * Supports the TMC2240 over UART or SPI, with its register tables and its own way of setting
 * current. The chip has no vsense field: a current is expressed by a range, a global scaler and
 * the irun and ihold steps, which the functions here compute and convert back.
 * TMC2240CurrentHelper picks the range once from the configured run current and later changes only
 * the scaler and steps. NewTMC2240 chooses the transport, and everything after that works on the
 * common MCUTMC interface and its field cache. Construction fills this cache, while SetCurrent
 * also passes the new values to the transport with a print time.
 */
#include "motionhost/internal/extras/tmc2240/tmc2240.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/tmc/command.h"
#include "motionhost/internal/extras/tmc/tmc.h"
#include "motionhost/internal/extras/tmc/virtual_endstop.h"
#include "motionhost/internal/extras/tmc2130/spi_chain.h"
#include "motionhost/internal/extras/tmc2130/tmc2130.h"
#include "motionhost/internal/extras/tmc_uart/tmc_uart.h"

namespace zelto::extras::tmc2240 {

using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;
using tmc::Bit;
using tmc::Bits;
using tmc::Reg;

namespace {
// Converts a peak current to RMS, the unit of the configured currents.
constexpr double kSqrt2 = 1.4142135623730951;
// Indexed by current_range. Divided by rref in ohms, an entry gives the full-scale peak current:
// 36000 / 12000 is 3 A, or about 2.12 A RMS. The last two ranges have the same full scale.
constexpr double kIfs[] = {11750., 24000., 36000., 36000.};
constexpr double kFrequency = 12500000.;

// The register has eight bits, so full scale, 256/256, is written as 0. Arithmetic must go through
// this function, or full scale would count as no current and cause a division by zero in
// CalcCurrentBits.
int FullScale(int globalscaler) { return globalscaler == 0 ? 256 : globalscaler; }

// Rounds the share of full scale to 1/256 steps. With 0.8 A and a full scale of 1.414 A, 0.8 * 256
// / 1.414 + 0.5 is about 145.3, so the result is 145.
int CalcGlobalscaler(double current, double ifs) {
  int g = static_cast<int>(std::trunc(current * 256. / ifs + 0.5));
  // Small currents stop at 32, and irun has to do the rest. For 0.05 A on a 0.692 A range the
  // rounded share is 18, the scaler becomes 32, and CalcCurrentBits then gives 17 instead of a
  // value near 31.
  if (g < 32) g = 32;
  if (g >= 256) g = 0;  // the full scale
  return g;
}

// Solves current = ifs * scaler / 256 * (bits + 1) / 32 for bits and rounds to the nearest step.
// With 0.8 A, scaler 145 and 1.414 A, the quotient is about 31.96, and after - 1 + 0.5 it
// truncates to 31. A hold of 0.5 A with the same scaler gives 19.
int CalcCurrentBits(double current, int globalscaler, double ifs) {
  const double b = std::trunc((32. * (256. * current)) / (FullScale(globalscaler) * ifs) - 1. + 0.5);
  // The clamp works on the double, so a far too large current is limited before the conversion to
  // int, which could not represent it.
  return static_cast<int>(std::clamp(b, 0., 31.));
}

// A temperature of the chip's ADC: 7.7 counts a degree from 2038 at 0 °C.
tmc::FieldFormatter Celsius() {
  // A reading of 2423 prints as 0x0977(50.0C), since (2423 - 2038) / 7.7 = 50. The value is
  // signed, so readings below 2038 come out as negative temperatures, such as -10.0 for 1961.
  return [](std::int64_t v) { return common::Sprintf("0x%04x(%.1fC)", v, static_cast<double>(v - 2038) / 7.7); };
}
// The returned function keeps only the pointer to unit, so the text must outlive the formatter.
// The callers pass string literals. With the factor 0.009732, a reading of 2466 prints as
// 0x09a2(23.999V).
tmc::FieldFormatter Scaled(double factor, const char* unit) {
  return [factor, unit](std::int64_t v) {
    return common::Sprintf("0x%04x(%.3f%s)", v, static_cast<double>(v) * factor, std::string(unit));
  };
}
}  // namespace

// Both transports use this one map. The field table and the dump list refer to registers by these
// names.
const tmc::RegisterMap& Registers() {
  static const tmc::RegisterMap kRegs = {
      {"GCONF", 0x00},      {"GSTAT", 0x01},          {"IFCNT", 0x02},       {"NODECONF", 0x03},
      {"IOIN", 0x04},       {"DRV_CONF", 0x0A},       {"GLOBALSCALER", 0x0B}, {"IHOLD_IRUN", 0x10},
      {"TPOWERDOWN", 0x11}, {"TSTEP", 0x12},          {"TPWMTHRS", 0x13},    {"TCOOLTHRS", 0x14},
      {"THIGH", 0x15},      {"DIRECT_MODE", 0x2D},    {"ENCMODE", 0x38},     {"X_ENC", 0x39},
      {"ENC_CONST", 0x3A},  {"ENC_STATUS", 0x3B},     {"ENC_LATCH", 0x3C},   {"ADC_VSUPPLY_AIN", 0x50},
      {"ADC_TEMP", 0x51},   {"OTW_OV_VTH", 0x52},     {"MSLUT0", 0x60},      {"MSLUT1", 0x61},
      {"MSLUT2", 0x62},     {"MSLUT3", 0x63},         {"MSLUT4", 0x64},      {"MSLUT5", 0x65},
      {"MSLUT6", 0x66},     {"MSLUT7", 0x67},         {"MSLUTSEL", 0x68},    {"MSLUTSTART", 0x69},
      {"MSCNT", 0x6A},      {"MSCURACT", 0x6B},       {"CHOPCONF", 0x6C},    {"COOLCONF", 0x6D},
      {"DRV_STATUS", 0x6F}, {"PWMCONF", 0x70},        {"PWM_SCALE", 0x71},   {"PWM_AUTO", 0x72},
      {"SG4_THRS", 0x74},   {"SG4_RESULT", 0x75},     {"SG4_IND", 0x76},
  };
  return kRegs;
}

// CHOPCONF has no vsense here, which is why the TMC2130 current helper cannot be used. The current
// fields are spread over DRV_CONF (current_range), GLOBALSCALER and IHOLD_IRUN. stealthChop is
// switched by en_pwm_mode, as on the TMC2130, and not by en_spreadcycle as on the TMC2208.
const tmc::Fields& Fields() {
  static const tmc::Fields kFields({
      Reg("COOLCONF", {{"semin", Bits(3, 0)}, {"seup", Bits(6, 5)}, {"semax", Bits(11, 8)}, {"sedn", Bits(14, 13)},
                       {"seimin", Bit(15)}, {"sgt", Bits(22, 16)}, {"sfilt", Bit(24)}}),
      Reg("CHOPCONF", {{"toff", Bits(3, 0)},   {"hstrt", Bits(6, 4)},  {"hend", Bits(10, 7)},  {"fd3", Bit(11)},
                       {"disfdcc", Bit(12)},   {"chm", Bit(14)},       {"tbl", Bits(16, 15)},  {"vhighfs", Bit(18)},
                       {"vhighchm", Bit(19)},  {"tpfd", Bits(23, 20)}, {"mres", Bits(27, 24)}, {"intpol", Bit(28)},
                       {"dedge", Bit(29)},     {"diss2g", Bit(30)},    {"diss2vs", Bit(31)}}),
      Reg("DRV_STATUS", {{"sg_result", Bits(9, 0)}, {"s2vsa", Bit(12)},  {"s2vsb", Bit(13)},      {"stealth", Bit(14)},
                         {"fsactive", Bit(15)},     {"cs_actual", Bits(20, 16)}, {"stallguard", Bit(24)},
                         {"ot", Bit(25)},           {"otpw", Bit(26)},   {"s2ga", Bit(27)},       {"s2gb", Bit(28)},
                         {"ola", Bit(29)},          {"olb", Bit(30)},    {"stst", Bit(31)}}),
      Reg("GCONF", {{"faststandstill", Bit(1)},  {"en_pwm_mode", Bit(2)},    {"multistep_filt", Bit(3)},
                    {"shaft", Bit(4)},           {"diag0_error", Bit(5)},    {"diag0_otpw", Bit(6)},
                    {"diag0_stall", Bit(7)},     {"diag1_stall", Bit(8)},    {"diag1_index", Bit(9)},
                    {"diag1_onstate", Bit(10)},  {"diag0_pushpull", Bit(12)}, {"diag1_pushpull", Bit(13)},
                    {"small_hysteresis", Bit(14)}, {"stop_enable", Bit(15)}, {"direct_mode", Bit(16)}}),
      Reg("GSTAT", {{"reset", Bit(0)}, {"drv_err", Bit(1)}, {"uv_cp", Bit(2)}, {"register_reset", Bit(3)},
                    {"vm_uvlo", Bit(4)}}),
      Reg("GLOBALSCALER", {{"globalscaler", Bits(7, 0)}}),
      Reg("IHOLD_IRUN", {{"ihold", Bits(4, 0)}, {"irun", Bits(12, 8)}, {"iholddelay", Bits(19, 16)},
                         {"irundelay", Bits(27, 24)}}),
      Reg("IOIN", {{"step", Bit(0)},         {"dir", Bit(1)},          {"encb", Bit(2)},        {"enca", Bit(3)},
                   {"drv_enn", Bit(4)},      {"encn", Bit(5)},         {"uart_en", Bit(6)},     {"comp_a", Bit(8)},
                   {"comp_b", Bit(9)},       {"comp_a1_a2", Bit(10)},  {"comp_b1_b2", Bit(11)}, {"output", Bit(12)},
                   {"ext_res_det", Bit(13)}, {"ext_clk", Bit(14)},     {"adc_err", Bit(15)},
                   {"silicon_rv", Bits(18, 16)}, {"version", Bits(31, 24)}}),
      Reg("MSLUT0", {{"mslut0", Bits(31, 0)}}),
      Reg("MSLUT1", {{"mslut1", Bits(31, 0)}}),
      Reg("MSLUT2", {{"mslut2", Bits(31, 0)}}),
      Reg("MSLUT3", {{"mslut3", Bits(31, 0)}}),
      Reg("MSLUT4", {{"mslut4", Bits(31, 0)}}),
      Reg("MSLUT5", {{"mslut5", Bits(31, 0)}}),
      Reg("MSLUT6", {{"mslut6", Bits(31, 0)}}),
      Reg("MSLUT7", {{"mslut7", Bits(31, 0)}}),
      Reg("MSLUTSEL", {{"x3", Bits(31, 24)}, {"x2", Bits(23, 16)}, {"x1", Bits(15, 8)}, {"w3", Bits(7, 6)},
                       {"w2", Bits(5, 4)}, {"w1", Bits(3, 2)}, {"w0", Bits(1, 0)}}),
      Reg("MSLUTSTART", {{"start_sin", Bits(7, 0)}, {"start_sin90", Bits(23, 16)}, {"offset_sin90", Bits(31, 24)}}),
      Reg("MSCNT", {{"mscnt", Bits(9, 0)}}),
      Reg("MSCURACT", {{"cur_a", Bits(8, 0)}, {"cur_b", Bits(24, 16)}}),
      Reg("PWM_AUTO", {{"pwm_ofs_auto", Bits(7, 0)}, {"pwm_grad_auto", Bits(23, 16)}}),
      Reg("PWMCONF", {{"pwm_ofs", Bits(7, 0)},        {"pwm_grad", Bits(15, 8)},       {"pwm_freq", Bits(17, 16)},
                      {"pwm_autoscale", Bit(18)},     {"pwm_autograd", Bit(19)},       {"freewheel", Bits(21, 20)},
                      {"pwm_meas_sd_enable", Bit(22)}, {"pwm_dis_reg_stst", Bit(23)},  {"pwm_reg", Bits(27, 24)},
                      {"pwm_lim", Bits(31, 28)}}),
      Reg("PWM_SCALE", {{"pwm_scale_sum", Bits(9, 0)}, {"pwm_scale_auto", Bits(24, 16)}}),
      Reg("TPOWERDOWN", {{"tpowerdown", Bits(7, 0)}}),
      Reg("TPWMTHRS", {{"tpwmthrs", Bits(19, 0)}}),
      Reg("TCOOLTHRS", {{"tcoolthrs", Bits(19, 0)}}),
      Reg("TSTEP", {{"tstep", Bits(19, 0)}}),
      Reg("THIGH", {{"thigh", Bits(19, 0)}}),
      Reg("DRV_CONF", {{"current_range", Bits(1, 0)}, {"slope_control", Bits(5, 4)}}),
      Reg("ADC_VSUPPLY_AIN", {{"adc_vsupply", Bits(12, 0)}, {"adc_ain", Bits(28, 16)}}),
      Reg("ADC_TEMP", {{"adc_temp", Bits(12, 0)}}),
      Reg("OTW_OV_VTH", {{"overvoltage_vth", Bits(12, 0)}, {"overtempprewarning_vth", Bits(28, 16)}}),
      Reg("SG4_THRS", {{"sg4_thrs", Bits(7, 0)}, {"sg4_filt_en", Bit(8)}, {"sg4_angle_offset", Bit(9)}}),
      Reg("SG4_RESULT", {{"sg4_result", Bits(9, 0)}}),
      Reg("SG4_IND", {{"sg4_ind_0", Bits(7, 0)}, {"sg4_ind_1", Bits(15, 8)}, {"sg4_ind_2", Bits(23, 16)},
                      {"sg4_ind_3", Bits(31, 24)}}),
  });
  return kFields;
}

// Unlike the TMC2208 list, this one includes IHOLD_IRUN, TPOWERDOWN and the speed thresholds,
// which this chip can read back. Every name must also be in Registers().
const std::vector<std::string>& ReadRegisters() {
  static const std::vector<std::string> kRead = {
      "GCONF",      "GSTAT",      "IOIN",     "DRV_CONF", "GLOBALSCALER", "IHOLD_IRUN", "TPOWERDOWN",
      "TSTEP",      "TPWMTHRS",   "TCOOLTHRS", "THIGH",   "ADC_VSUPPLY_AIN", "ADC_TEMP", "OTW_OV_VTH",
      "MSCNT",      "MSCURACT",   "CHOPCONF", "COOLCONF", "DRV_STATUS",   "PWMCONF",    "PWM_SCALE",
      "PWM_AUTO",   "SG4_THRS",   "SG4_RESULT", "SG4_IND"};
  return kRead;
}

// Being listed changes a field's limits as well as its decoding: sgt accepts -64 to 63 and
// offset_sin90 accepts -128 to 127.
const std::vector<std::string>& SignedFields() {
  static const std::vector<std::string> kSigned = {"cur_a", "cur_b", "sgt", "pwm_scale_auto", "offset_sin90"};
  return kSigned;
}

// adc_temp and overtempprewarning_vth use the same conversion, as do adc_vsupply and
// overvoltage_vth, so a reading can be compared directly with its limit in a dump.
const tmc::FieldFormatters& FieldFormatters() {
  static const tmc::FieldFormatters kFormatters = tmc::MergeFormatters(
      tmc2130::FieldFormatters(),
      {
          {"s2vsa", [](std::int64_t v) { return v ? std::string("1(ShortToSupply_A!)") : std::string(); }},
          {"s2vsb", [](std::int64_t v) { return v ? std::string("1(ShortToSupply_B!)") : std::string(); }},
          {"adc_temp", Celsius()},
          {"overtempprewarning_vth", Celsius()},
          {"adc_vsupply", Scaled(0.009732, "V")},
          {"overvoltage_vth", Scaled(0.009732, "V")},
          {"adc_ain", Scaled(0.3052, "mV")},
      });
  return kFormatters;
}

// The mask keeps the index inside the four-entry table. rref must not be zero, and New accepts
// nothing below 12000.
double IfsRMS(int current_range, double rref) { return kIfs[current_range & 3] / rref / kSqrt2; }

// Picks the first range that can carry the current, because a smaller full scale gives finer
// steps. With rref 12000 the limits are about 0.69, 1.41 and 2.12 A, so 0.8 A selects range 1. As
// ranges 2 and 3 have equal limits, 3 is returned only for a current above all of them.
int CalcCurrentRange(double current, double rref) {
  for (int r = 0; r < 4; ++r) {
    if (current <= IfsRMS(r, rref)) return r;
  }
  return 3;
}

// The scaler comes from the run current alone and is shared by both step values, since the chip
// has one scaler for run and hold. The hold current is capped at the run current.
CurrentBits CalcCurrent(double run_current, double hold_current, double ifs) {
  const int g = CalcGlobalscaler(run_current, ifs);
  return CurrentBits{g, CalcCurrentBits(run_current, g, ifs),
                     CalcCurrentBits(std::min(hold_current, run_current), g, ifs)};
}

// Fills only the field cache and writes nothing to the chip. The helper keeps a reference to
// mcu_tmc, so the transport must outlive it.
common::Result<std::shared_ptr<TMC2240CurrentHelper>> TMC2240CurrentHelper::New(
    const configfile::ConfigWrapper& config, tmc::MCUTMC& mcu_tmc) {
  std::shared_ptr<TMC2240CurrentHelper> h(new TMC2240CurrentHelper(mcu_tmc));
  h->rref_ = TRY(config.GetFloat("rref", Default(12000.), Min(12000.), Max(60000.)));
  // The largest current any range can give with this resistor: about 2.12 A at 12000 ohms and a
  // fifth of that at 60000.
  const double max_current = IfsRMS(3, h->rref_);
  const double run = TRY(config.GetFloat("run_current", Above(0.), Max(max_current)));
  // Without hold_current the default is the maximum, which CalcCurrent cuts down to the run
  // current, so the motor holds at full run current.
  const double hold = TRY(config.GetFloat("hold_current", Default(max_current), Above(0.), Max(max_current)));
  h->req_hold_ = hold;
  tmc::FieldHelper& fields = mcu_tmc.GetFields();
  // Has to come before the call of Ifs(), which reads current_range back from the cache.
  fields.SetField("current_range", CalcCurrentRange(run, h->rref_));
  const CurrentBits b = CalcCurrent(run, hold, h->Ifs());
  fields.SetField("globalscaler", b.globalscaler);
  fields.SetField("ihold", b.ihold);
  fields.SetField("irun", b.irun);
  return h;
}

// Derived from the cached field on each call, so the result follows a change of current_range made
// elsewhere.
double TMC2240CurrentHelper::Ifs() const {
  return IfsRMS(static_cast<int>(mcu_tmc_.GetFields().GetField("current_range")), rref_);
}

// The inverse of CalcCurrentBits, where 8192 is 256 scaler steps times 32 current steps. With full
// scale 1.414 A, scaler 145 and irun 31 it gives about 0.801 A for a requested 0.8 A, so the
// result shows the rounding.
double TMC2240CurrentHelper::CurrentFromField(const std::string& field) const {
  const tmc::FieldHelper& fields = mcu_tmc_.GetFields();
  const int g = FullScale(static_cast<int>(fields.GetField("globalscaler")));
  return Ifs() * (g * (static_cast<double>(fields.GetField(field)) + 1.)) / 8192.;
}

// The first two values are what the cached bits really give, while the third is the hold current
// as requested, before the cap. The last is the most the chosen range can deliver.
tmc::CurrentInfo TMC2240CurrentHelper::GetCurrent() const {
  return tmc::CurrentInfo{CurrentFromField("irun"), CurrentFromField("ihold"), req_hold_, Ifs()};
}

common::Status TMC2240CurrentHelper::SetCurrent(double run_current, std::optional<double> hold_current,
                                                double print_time) {
  // The uncapped request is kept. If a low run current forces the hold current down, a later call
  // with a higher run current and no hold value brings it back up.
  req_hold_ = hold_current.value_or(req_hold_);
  // The range stays as chosen at start: a larger run current ends at irun 31.
  const CurrentBits b = CalcCurrent(run_current, req_hold_, Ifs());
  tmc::FieldHelper& fields = mcu_tmc_.GetFields();
  // On a 1.414 A range, a request for 2 A rounds to 362, which becomes 0 for full scale, and irun
  // is clamped to 31. GetCurrent then reports about 1.414 A.
  const std::uint32_t scaler = fields.SetField("globalscaler", b.globalscaler);
  RETURN_IF_ERROR(mcu_tmc_.SetRegister("GLOBALSCALER", scaler, print_time));
  // ihold and irun share a register, so both are put in the cache first and go out in a single
  // write. The value returned by the second SetField already contains the first.
  fields.SetField("ihold", b.ihold);
  const std::uint32_t val = fields.SetField("irun", b.irun);
  return mcu_tmc_.SetRegister("IHOLD_IRUN", val, print_time);
}

// Any step that fails returns its error at once, so a driver object is handed out only when the
// whole section was accepted.
common::Result<std::shared_ptr<tmc::TMCDriverObject>> NewTMC2240(const configfile::ConfigWrapper& config) {
  tmc::FieldHelper fields(Fields(), SignedFields(), FieldFormatters());
  std::shared_ptr<tmc::MCUTMC> mcu_tmc;
  // The presence of uart_pin alone decides the transport, and without it the section is read as an
  // SPI one. Only one branch runs, so fields is moved just once. Over UART, addresses 0 to 7 are
  // accepted.
  if (config.GetFileConfig().HasOption(config.GetName(), "uart_pin")) {
    mcu_tmc = TRY(tmc_uart::MCUTMCUart::New(config, Registers(), std::move(fields), 7, kFrequency));
  } else {
    mcu_tmc = TRY(tmc2130::MCUTMCSPI::New(config, Registers(), std::move(fields), kFrequency));
  }
  auto endstop = TRY(tmc::TMCVirtualEndstop::New(config, *mcu_tmc));
  std::shared_ptr<tmc::CurrentHelper> current = TRY(TMC2240CurrentHelper::New(config, *mcu_tmc));
  auto cmd = TRY(tmc::TMCCommandHelper::New(config, mcu_tmc, current));
  // The driver object takes the transport, current helper, command helper and endstop together.
  auto driver = std::make_shared<tmc::TMCDriverObject>(mcu_tmc, current, cmd, endstop);
  RETURN_IF_ERROR(cmd->SetupRegisterDump(ReadRegisters()));
  // The helpers and the defaults below all write to the transport's own field table, since the
  // local one has been moved from.
  tmc::FieldHelper& f = mcu_tmc->GetFields();
  RETURN_IF_ERROR(tmc::TMCWaveTableHelper(config, *mcu_tmc));
  // offset_sin90 shares MSLUTSTART with start_sin and start_sin90.
  RETURN_IF_ERROR(f.SetConfigField(config, "offset_sin90", value::Value(0)));
  RETURN_IF_ERROR(tmc::TMCStealthchopHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCVcoolthrsHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCVhighHelper(config, *mcu_tmc));
  // Each entry is a default that the section can override. pwm_ofs 29, both auto bits, pwm_reg 4
  // and pwm_lim 12 together make PWMCONF 0xC40C001D, provided that no option changes them.
  RETURN_IF_ERROR(tmc::ApplyConfigFields(
      config, f,
      {{"multistep_filt", 1}, {"toff", 3},          {"hstrt", 5},         {"hend", 2},          {"fd3", 0},
       {"disfdcc", 0},        {"chm", 0},           {"tbl", 2},           {"vhighfs", 0},       {"vhighchm", 0},
       {"tpfd", 4},           {"diss2g", 0},        {"diss2vs", 0},       {"semin", 0},         {"seup", 0},
       {"semax", 0},          {"sedn", 0},          {"seimin", 0},        {"sgt", 0},           {"sfilt", 0},
       {"iholddelay", 6},     {"irundelay", 4},     {"pwm_ofs", 29},      {"pwm_grad", 0},      {"pwm_freq", 0},
       {"pwm_autoscale", 1},  {"pwm_autograd", 1},  {"freewheel", 0},     {"pwm_reg", 4},       {"pwm_lim", 12},
       {"tpowerdown", 10},    {"sg4_thrs", 0},      {"sg4_angle_offset", 1}, {"slope_control", 0}}));
  return driver;
}

void Register() { tmc::RegisterDriverModule("tmc2240", NewTMC2240); }

}  // namespace zelto::extras::tmc2240
