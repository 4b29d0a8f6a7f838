/*
 * Describes the TMC5160 to the shared TMC code through its register and field tables, turns
 * currents in amperes into the chip's scaler and current scales, and assembles the driver object
 * for a config section. The current helper works on the field cache of the transport: creating it
 * fills the cache, reading a current computes back from the cache, and changing a current updates
 * the cache and writes two registers. The assembly step creates the transport first, because the
 * later parts all work on it or its fields.
 */
#include "motionhost/internal/extras/tmc5160/tmc5160.h"

#include <algorithm>
#include <cmath>

#include "motionhost/internal/extras/tmc/command.h"
#include "motionhost/internal/extras/tmc/tmc.h"
#include "motionhost/internal/extras/tmc/virtual_endstop.h"
#include "motionhost/internal/extras/tmc2130/spi_chain.h"
#include "motionhost/internal/extras/tmc2130/tmc2130.h"

namespace zelto::extras::tmc5160 {

using configfile::Above;
using configfile::Default;
using configfile::Max;
using tmc::Bit;
using tmc::Bits;
using tmc::Reg;

namespace {
// Turns an RMS current into its peak, which is what the voltage across the sense resistor follows.
constexpr double kSqrt2 = 1.4142135623730951;
// Sense voltage in volts at full scale. With 0.075 ohm it gives 0.325 / (0.075 * 1.41421), about
// 3.06 A RMS, the most the scales can express for that resistor.
constexpr double kVref = 0.325;
// Upper bound in amperes for both config options, and the default of hold_current. That default
// means "as much as the run current", because CalcCurrent cuts the hold current down to it.
constexpr double kMaxCurrent = 10.0;

// The register is eight bits wide and cannot hold 256, so 0 stands for it. Arithmetic with the
// scaler must go through here, or full scale would divide by zero or yield no current.
int FullScale(int globalscaler) { return globalscaler == 0 ? 256 : globalscaler; }

// Solves current = (bits + 1) / 32 * scaler / 256 * full-scale current for bits, rounded to the
// nearest step. For 1.0 A, scaler 84 and 0.075 ohm the quotient is 31.83, less 1 and plus 0.5 is
// 31.33, so 31.
int CurrentBitsOf(double current, int globalscaler, double r) {
  const double b =
      std::trunc((32. * 256. * current * kSqrt2 * r) / (FullScale(globalscaler) * kVref) - 1. + 0.5);
  // The clamp to the five-bit range comes before the cast, so a large quotient cannot overflow the
  // int. Tiny currents end at 0, which is still 1/32 of the scaled range and not zero current.
  return static_cast<int>(std::clamp(b, 0., 31.));
}
}  // namespace

const tmc::RegisterMap& Registers() {
  // Built on the first call and then shared, so the returned reference stays valid for the rest of
  // the run.
  static const tmc::RegisterMap kRegs = {
      {"GCONF", 0x00},        {"GSTAT", 0x01},       {"IFCNT", 0x02},         {"SLAVECONF", 0x03},
      {"IOIN", 0x04},         {"X_COMPARE", 0x05},   {"OTP_READ", 0x07},      {"FACTORY_CONF", 0x08},
      {"SHORT_CONF", 0x09},   {"DRV_CONF", 0x0A},    {"GLOBALSCALER", 0x0B},  {"OFFSET_READ", 0x0C},
      {"IHOLD_IRUN", 0x10},   {"TPOWERDOWN", 0x11},  {"TSTEP", 0x12},         {"TPWMTHRS", 0x13},
      {"TCOOLTHRS", 0x14},    {"THIGH", 0x15},       {"RAMPMODE", 0x20},      {"XACTUAL", 0x21},
      {"VACTUAL", 0x22},      {"VSTART", 0x23},      {"A1", 0x24},            {"V1", 0x25},
      {"AMAX", 0x26},         {"VMAX", 0x27},        {"DMAX", 0x28},          {"D1", 0x2A},
      {"VSTOP", 0x2B},        {"TZEROWAIT", 0x2C},   {"XTARGET", 0x2D},       {"VDCMIN", 0x33},
      {"SW_MODE", 0x34},      {"RAMP_STAT", 0x35},   {"XLATCH", 0x36},        {"ENCMODE", 0x38},
      {"X_ENC", 0x39},        {"ENC_CONST", 0x3A},   {"ENC_STATUS", 0x3B},    {"ENC_LATCH", 0x3C},
      {"ENC_DEVIATION", 0x3D}, {"MSLUT0", 0x60},     {"MSLUT1", 0x61},        {"MSLUT2", 0x62},
      {"MSLUT3", 0x63},       {"MSLUT4", 0x64},      {"MSLUT5", 0x65},        {"MSLUT6", 0x66},
      {"MSLUT7", 0x67},       {"MSLUTSEL", 0x68},    {"MSLUTSTART", 0x69},    {"MSCNT", 0x6A},
      {"MSCURACT", 0x6B},     {"CHOPCONF", 0x6C},    {"COOLCONF", 0x6D},      {"DCCTRL", 0x6E},
      {"DRV_STATUS", 0x6F},   {"PWMCONF", 0x70},     {"PWM_SCALE", 0x71},     {"PWM_AUTO", 0x72},
      {"LOST_STEPS", 0x73},
  };
  return kRegs;
}

const tmc::Fields& Fields() {
  // Bits takes the high bit first, so Bits(3, 0) is the lowest four bits. Callers name a field
  // without its register, as in SetField("irun"), so a field name may appear under one register
  // alone. Registers without an entry can still be addressed by name through Registers().
  static const tmc::Fields kFields({
      Reg("COOLCONF", {{"semin", Bits(3, 0)}, {"seup", Bits(6, 5)}, {"semax", Bits(11, 8)}, {"sedn", Bits(14, 13)},
                       {"seimin", Bit(15)}, {"sgt", Bits(22, 16)}, {"sfilt", Bit(24)}}),
      Reg("CHOPCONF", {{"toff", Bits(3, 0)},   {"hstrt", Bits(6, 4)}, {"hend", Bits(10, 7)},  {"fd3", Bit(11)},
                       {"disfdcc", Bit(12)},   {"chm", Bit(14)},      {"tbl", Bits(16, 15)},  {"vhighfs", Bit(18)},
                       {"vhighchm", Bit(19)},  {"tpfd", Bits(23, 20)}, {"mres", Bits(27, 24)}, {"intpol", Bit(28)},
                       {"dedge", Bit(29)},     {"diss2g", Bit(30)},   {"diss2vs", Bit(31)}}),
      Reg("DRV_CONF", {{"bbmtime", Bits(4, 0)}, {"bbmclks", Bits(11, 8)}, {"otselect", Bits(17, 16)},
                       {"drvstrength", Bits(19, 18)}, {"filt_isense", Bits(21, 20)}}),
      Reg("DRV_STATUS", {{"sg_result", Bits(9, 0)}, {"s2vsa", Bit(12)},  {"s2vsb", Bit(13)},      {"stealth", Bit(14)},
                         {"fsactive", Bit(15)},     {"cs_actual", Bits(20, 16)}, {"stallguard", Bit(24)},
                         {"ot", Bit(25)},           {"otpw", Bit(26)},   {"s2ga", Bit(27)},       {"s2gb", Bit(28)},
                         {"ola", Bit(29)},          {"olb", Bit(30)},    {"stst", Bit(31)}}),
      Reg("FACTORY_CONF", {{"factory_conf", Bits(4, 0)}}),
      Reg("GCONF", {{"recalibrate", Bit(0)},        {"faststandstill", Bit(1)},     {"en_pwm_mode", Bit(2)},
                    {"multistep_filt", Bit(3)},     {"shaft", Bit(4)},              {"diag0_error", Bit(5)},
                    {"diag0_otpw", Bit(6)},         {"diag0_stall", Bit(7)},        {"diag1_stall", Bit(8)},
                    {"diag1_index", Bit(9)},        {"diag1_onstate", Bit(10)},     {"diag1_steps_skipped", Bit(11)},
                    {"diag0_int_pushpull", Bit(12)}, {"diag1_poscomp_pushpull", Bit(13)},
                    {"small_hysteresis", Bit(14)},  {"stop_enable", Bit(15)},       {"direct_mode", Bit(16)},
                    {"test_mode", Bit(17)}}),
      Reg("GSTAT", {{"reset", Bit(0)}, {"drv_err", Bit(1)}, {"uv_cp", Bit(2)}}),
      Reg("GLOBALSCALER", {{"globalscaler", Bits(7, 0)}}),
      Reg("IHOLD_IRUN", {{"ihold", Bits(4, 0)}, {"irun", Bits(12, 8)}, {"iholddelay", Bits(19, 16)}}),
      Reg("IOIN", {{"refl_step", Bit(0)},     {"refr_dir", Bit(1)},       {"encb_dcen_cfg4", Bit(2)},
                   {"enca_dcin_cfg5", Bit(3)}, {"drv_enn", Bit(4)},        {"enc_n_dco_cfg6", Bit(5)},
                   {"sd_mode", Bit(6)},        {"swcomp_in", Bit(7)},      {"version", Bits(31, 24)}}),
      Reg("LOST_STEPS", {{"lost_steps", Bits(19, 0)}}),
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
      Reg("MSLUTSTART", {{"start_sin", Bits(7, 0)}, {"start_sin90", Bits(23, 16)}}),
      Reg("MSCNT", {{"mscnt", Bits(9, 0)}}),
      Reg("MSCURACT", {{"cur_a", Bits(8, 0)}, {"cur_b", Bits(24, 16)}}),
      Reg("OTP_READ", {{"otp_fclktrim", Bits(4, 0)}, {"otp_s2_level", Bit(5)}, {"otp_bbm", Bit(6)}, {"otp_tbl", Bit(7)}}),
      Reg("PWM_AUTO", {{"pwm_ofs_auto", Bits(7, 0)}, {"pwm_grad_auto", Bits(23, 16)}}),
      Reg("PWMCONF", {{"pwm_ofs", Bits(7, 0)},    {"pwm_grad", Bits(15, 8)},    {"pwm_freq", Bits(17, 16)},
                      {"pwm_autoscale", Bit(18)}, {"pwm_autograd", Bit(19)},    {"freewheel", Bits(21, 20)},
                      {"pwm_reg", Bits(27, 24)},  {"pwm_lim", Bits(31, 28)}}),
      Reg("PWM_SCALE", {{"pwm_scale_sum", Bits(7, 0)}, {"pwm_scale_auto", Bits(24, 16)}}),
      Reg("TPOWERDOWN", {{"tpowerdown", Bits(7, 0)}}),
      Reg("TPWMTHRS", {{"tpwmthrs", Bits(19, 0)}}),
      Reg("TCOOLTHRS", {{"tcoolthrs", Bits(19, 0)}}),
      Reg("TSTEP", {{"tstep", Bits(19, 0)}}),
      Reg("THIGH", {{"thigh", Bits(19, 0)}}),
  });
  return kFields;
}

const std::vector<std::string>& ReadRegisters() {
  // The set handed to the register dump in NewTMC5160. Each name here needs an address in
  // Registers(), and each one also has its fields described in Fields().
  static const std::vector<std::string> kRead = {"GCONF", "CHOPCONF", "GSTAT",    "DRV_STATUS", "FACTORY_CONF",
                                                 "IOIN",  "LOST_STEPS", "MSCNT",  "MSCURACT",   "OTP_READ",
                                                 "PWM_SCALE", "PWM_AUTO", "TSTEP"};
  return kRead;
}

const std::vector<std::string>& SignedFields() {
  // These fields hold two's complement numbers in their own width: sgt has seven bits, so raw 0x7F
  // is -1, and cur_a has nine, so raw 0x1FF is -1. Without an entry here they would read as large
  // positive values.
  static const std::vector<std::string> kSigned = {"cur_a", "cur_b", "sgt", "pwm_scale_auto"};
  return kSigned;
}

const tmc::FieldFormatters& FieldFormatters() {
  // Starts from the TMC2130 texts and adds the two short-to-supply flags that this chip reports in
  // DRV_STATUS. A clear flag gives an empty text.
  static const tmc::FieldFormatters kFormatters = tmc::MergeFormatters(
      tmc2130::FieldFormatters(),
      {
          {"s2vsa", [](std::int64_t v) { return v ? std::string("1(ShortToSupply_A!)") : std::string(); }},
          {"s2vsb", [](std::int64_t v) { return v ? std::string("1(ShortToSupply_B!)") : std::string(); }},
      });
  return kFormatters;
}

// Picks the scaler that brings the wanted current close to the top current scale, where the steps
// are finest. 1.0 A at 0.075 ohm gives 83.55, rounded to 84.
int CalcGlobalscaler(double current, double sense_resistor) {
  int g = static_cast<int>(std::trunc(0.5 + sense_resistor * (256. * current * kSqrt2) / kVref));
  // Small currents stay at 32 and are lowered through the current scale instead: 0.2 A would need
  // 17, so it gets 32 with scale 16.
  if (g < 32) g = 32;
  // 256 and above cannot be stored, so such requests get full scale, written as 0. 3.1 A at 0.075
  // ohm gives 259 and lands here, which leaves about 3.06 A. This must follow the floor check,
  // which would turn the 0 into 32.
  if (g >= 256) g = 0;  // the full scale
  return g;
}

// One scaler serves both currents and is chosen for the run current. The hold current is therefore
// capped at the run current and expressed in the same scaler: 1.0 A run and 0.5 A hold give 84, 31
// and 15.
CurrentBits CalcCurrent(double run_current, double hold_current, double sense_resistor) {
  const int g = CalcGlobalscaler(run_current, sense_resistor);
  return CurrentBits{g, CurrentBitsOf(run_current, g, sense_resistor),
                     CurrentBitsOf(std::min(hold_current, run_current), g, sense_resistor)};
}

common::Result<std::shared_ptr<TMC5160CurrentHelper>> TMC5160CurrentHelper::New(
    const configfile::ConfigWrapper& config, tmc::MCUTMC& mcu_tmc) {
  // The constructor is private, which rules out make_shared. The helper keeps a plain reference to
  // the transport, so the transport must outlive it.
  std::shared_ptr<TMC5160CurrentHelper> h(new TMC5160CurrentHelper(mcu_tmc));
  const double run = TRY(config.GetFloat("run_current", Above(0.), Max(kMaxCurrent)));
  const double hold = TRY(config.GetFloat("hold_current", Default(kMaxCurrent), Above(0.), Max(kMaxCurrent)));
  // Kept as requested, before the cap at the run current. With run 1 A and hold 4 A, a later
  // SetCurrent to 3 A without a hold value lets the hold current rise to 3 A.
  h->req_hold_ = hold;
  h->sense_resistor_ = TRY(config.GetFloat("sense_resistor", Default(0.075), Above(0.)));
  const CurrentBits b = CalcCurrent(run, hold, h->sense_resistor_);
  tmc::FieldHelper& fields = mcu_tmc.GetFields();
  // These calls change cached fields; nothing is sent to the chip from here.
  fields.SetField("globalscaler", b.globalscaler);
  fields.SetField("ihold", b.ihold);
  fields.SetField("irun", b.irun);
  return h;
}

// The inverse of CurrentBitsOf, so it gives the current after rounding and capping, not the one
// asked for: scaler 84 and scale 31 at 0.075 ohm give 1.005 A for a request of 1.0 A.
double TMC5160CurrentHelper::CurrentFromField(const std::string& field) const {
  const tmc::FieldHelper& fields = mcu_tmc_.GetFields();
  const int g = FullScale(static_cast<int>(fields.GetField("globalscaler")));
  const double bits = static_cast<double>(fields.GetField(field));
  // The long constant is 256 * 32 * sqrt(2), the two full scales and the RMS factor in one.
  return (g * (bits + 1.)) * kVref / (sense_resistor_ * 11585.237502960395);
}

tmc::CurrentInfo TMC5160CurrentHelper::GetCurrent() const {
  return tmc::CurrentInfo{CurrentFromField("irun"), CurrentFromField("ihold"), req_hold_, kMaxCurrent};
}

common::Status TMC5160CurrentHelper::SetCurrent(double run_current, std::optional<double> hold_current,
                                                double print_time) {
  // With no hold value the last request stands. It is stored ahead of the writes, so it is kept
  // even when one of them fails.
  req_hold_ = hold_current.value_or(req_hold_);
  const CurrentBits b = CalcCurrent(run_current, req_hold_, sense_resistor_);
  tmc::FieldHelper& fields = mcu_tmc_.GetFields();
  // The scaler is written every time: the chip applies the new scales only together.
  const std::uint32_t scaler = fields.SetField("globalscaler", b.globalscaler);
  // On failure IHOLD_IRUN is neither changed in the cache nor sent. Both writes carry the same
  // print time.
  RETURN_IF_ERROR(mcu_tmc_.SetRegister("GLOBALSCALER", scaler, print_time));
  fields.SetField("ihold", b.ihold);
  // SetField returns the whole register, so this value already contains the ihold set just before,
  // along with the cached iholddelay.
  const std::uint32_t val = fields.SetField("irun", b.irun);
  return mcu_tmc_.SetRegister("IHOLD_IRUN", val, print_time);
}

// Any part that fails ends the setup with its error, and no driver object is returned.
common::Result<std::shared_ptr<tmc::TMCDriverObject>> NewTMC5160(const configfile::ConfigWrapper& config) {
  tmc::FieldHelper fields(Fields(), SignedFields(), FieldFormatters());
  // The fields are moved into the transport; from here on they are reached through
  // mcu_tmc->GetFields().
  auto mcu_tmc = TRY(tmc2130::MCUTMCSPI::New(config, Registers(), std::move(fields), 12000000.));
  auto endstop = TRY(tmc::TMCVirtualEndstop::New(config, *mcu_tmc));
  std::shared_ptr<tmc::CurrentHelper> current = TRY(TMC5160CurrentHelper::New(config, *mcu_tmc));
  auto cmd = TRY(tmc::TMCCommandHelper::New(config, mcu_tmc, current));
  auto driver = std::make_shared<tmc::TMCDriverObject>(mcu_tmc, current, cmd, endstop);
  RETURN_IF_ERROR(cmd->SetupRegisterDump(ReadRegisters()));
  RETURN_IF_ERROR(tmc::TMCWaveTableHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCStealthchopHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCVcoolthrsHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCVhighHelper(config, *mcu_tmc));
  // Starting values for the chip's fields. Nothing for the microstep resolution or the currents is
  // listed: the current fields were filled by the current helper above.
  RETURN_IF_ERROR(tmc::ApplyConfigFields(
      config, mcu_tmc->GetFields(),
      {{"multistep_filt", 1}, {"toff", 3},     {"hstrt", 5},         {"hend", 2},          {"fd3", 0},
       {"disfdcc", 0},        {"chm", 0},      {"tbl", 2},           {"vhighfs", 0},       {"vhighchm", 0},
       {"tpfd", 4},           {"diss2g", 0},   {"diss2vs", 0},       {"semin", 0},         {"seup", 0},
       {"semax", 0},          {"sedn", 0},     {"seimin", 0},        {"sgt", 0},           {"sfilt", 0},
       {"drvstrength", 0},    {"bbmclks", 4},  {"bbmtime", 0},       {"filt_isense", 0},   {"iholddelay", 6},
       {"pwm_ofs", 30},       {"pwm_grad", 0}, {"pwm_freq", 0},      {"pwm_autoscale", 1}, {"pwm_autograd", 1},
       {"freewheel", 0},      {"pwm_reg", 4},  {"pwm_lim", 12},      {"tpowerdown", 10}}));
  return driver;
}

// Has to run before a [tmc5160 ...] section is loaded, as the module name is unknown until then.
void Register() { tmc::RegisterDriverModule("tmc5160", NewTMC5160); }

}  // namespace zelto::extras::tmc5160
