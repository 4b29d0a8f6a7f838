/*
 * Turns a [tmc2130] section into a driver object and supplies the current arithmetic and register
 * tables behind it. Requested currents become vsense, irun and ihold in the fields that the SPI
 * transport owns, and GetCurrent computes currents back from those same fields, so both directions
 * must use one formula. TMCCurrentHelper::New only edits fields, while SetCurrent also sends the
 * registers they belong to. NewTMC2130 builds the transport first, then the helpers that refer to
 * it, and finally sets the remaining fields from the configuration.
 */
#include "motionhost/internal/extras/tmc2130/tmc2130.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/tmc/tmc.h"
#include "motionhost/internal/extras/tmc/virtual_endstop.h"
#include "motionhost/internal/extras/tmc2130/spi_chain.h"

namespace zelto::extras::tmc2130 {

using configfile::Above;
using configfile::Default;
using configfile::Max;

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
// In amperes. Besides limiting both configured currents, it is the default hold current and the
// maximum that GetCurrent reports.
constexpr double kMaxCurrent = 2.0;

// Full-scale sense voltage. vsense 1 selects the smaller 0.18 V, which gives finer current steps
// but a lower top current than 0.32 V.
double FullScale(int vsense) { return vsense ? 0.18 : 0.32; }

// Inverts CalcCurrentFromBits, rounding to the nearest scale. With r = 0.13 ohm, 0.5 A at 0.18 V
// gives 16.34, plus 0.5 truncated is 16, minus 1 is 15.
int Bits(double current, double vref, double r) {
  const double b = std::trunc(current * (32. * r) * kSqrt2 / vref + 0.5) - 1.;
  // A scale is five bits wide. A current of 0.01 A in the same setup works out to -1 and becomes
  // 0, which still means 1/32 of full scale, not zero current. Clamping comes before the cast
  // because converting an out-of-range double to int is undefined.
  return static_cast<int>(std::clamp(b, 0., 31.));
}

// The formatter keeps only the pointer, so text must outlive it; string literals do. A value of 0
// yields an empty string.
tmc::FieldFormatter Flag(const char* text) {
  return [text](std::int64_t v) { return v ? std::string(text) : std::string(); };
}
}  // namespace

const tmc::FieldFormatters& FieldFormatters() {
  // Built on the first call and shared from then on, so callers may keep the reference. In the
  // mres entry, 4 displays as "4(16usteps)", since 256 >> 4 is 16; values of 32 and up are caught
  // first because shifting an int that far is undefined.
  static const tmc::FieldFormatters kFormatters = {
      {"i_scale_analog", Flag("1(ExtVREF)")},
      {"shaft", Flag("1(Reverse)")},
      {"reset", Flag("1(Reset)")},
      {"drv_err", Flag("1(ErrorShutdown!)")},
      {"uv_cp", Flag("1(Undervoltage!)")},
      {"version", [](std::int64_t v) { return common::Sprintf("%#x", v); }},
      {"mres", [](std::int64_t v) { return common::Sprintf("%d(%dusteps)", v, v >= 32 ? 0 : (256 >> v)); }},
      {"otpw", Flag("1(OvertempWarning!)")},
      {"ot", Flag("1(OvertempError!)")},
      {"s2ga", Flag("1(ShortToGND_A!)")},
      {"s2gb", Flag("1(ShortToGND_B!)")},
      {"ola", Flag("1(OpenLoad_A!)")},
      {"olb", Flag("1(OpenLoad_B!)")},
      {"cs_actual", [](std::int64_t v) { return v ? std::to_string(v) : std::string("0(Reset?)"); }},
  };
  return kFormatters;
}

// Prefers the sensitive 0.18 V range and moves to 0.32 V only when that range is at its top and
// the other comes closer to the requested run current.
CurrentBits CalcCurrent(double run_current, double hold_current, double sense_resistor) {
  // CalcCurrentFromBits adds the same 0.020 ohm; a change to only one of them would make reported
  // currents disagree with the bits chosen here.
  const double r = sense_resistor + 0.020;
  CurrentBits out{1, Bits(run_current, 0.18, r), 0};
  if (out.irun == 31) {
    // The highest current of the 0.18 V range: 5.76 is 0.18 * 32, that is scale 31 plus one. With
    // the default 0.110 ohm it is about 0.979 A.
    const double cur1 = 5.76 / (32. * r * kSqrt2);
    if (run_current > cur1) {
      const int irun2 = Bits(run_current, 0.32, r);
      const double cur2 = 0.32 * (irun2 + 1) / (32. * r * kSqrt2);
      // Both candidates are compared by their distance from the request. For 1.2 A at 0.110 ohm,
      // the 0.32 V range offers scale 21, about 1.197 A, against 0.979 A, so vsense becomes 0.
      // When the distances are equal, the 0.18 V range stays.
      if (std::abs(run_current - cur1) > std::abs(run_current - cur2)) {
        out.vsense = 0;
        out.irun = irun2;
      }
    }
  }
  // One vsense serves both currents, so the hold scale has to be computed after the range is
  // settled. Holding is capped at the run current, which also turns the 2 A default into "same as
  // run".
  out.ihold = Bits(std::min(hold_current, run_current), FullScale(out.vsense), r);
  return out;
}

double CalcCurrentFromBits(int bits, int vsense, double sense_resistor) {
  // Example: scale 15 with vsense 1 and 0.110 ohm gives 0.18 * 16 / (32 * 0.13 * 1.414), about
  // 0.49 A, the nearest step to a requested 0.5 A.
  const double r = sense_resistor + 0.020;
  return FullScale(vsense) * (bits + 1) / (32. * r * kSqrt2);
}

common::Result<std::shared_ptr<TMCCurrentHelper>> TMCCurrentHelper::New(const configfile::ConfigWrapper& config,
                                                                       tmc::MCUTMC& mcu_tmc) {
  // The constructor is private, so std::make_shared could not call it. The helper keeps a
  // reference to mcu_tmc, which therefore has to outlive it.
  std::shared_ptr<TMCCurrentHelper> h(new TMCCurrentHelper(mcu_tmc));
  const double run = TRY(config.GetFloat("run_current", Above(0.), Max(kMaxCurrent)));
  const double hold = TRY(config.GetFloat("hold_current", Default(kMaxCurrent), Above(0.), Max(kMaxCurrent)));
  // Stores the hold current as requested, before the cap to the run current, so that a later rise
  // of the run current can raise the hold current too.
  h->req_hold_ = hold;
  h->sense_resistor_ = TRY(config.GetFloat("sense_resistor", Default(0.110), Above(0.)));
  const CurrentBits b = CalcCurrent(run, hold, h->sense_resistor_);
  tmc::FieldHelper& fields = mcu_tmc.GetFields();
  // These calls change only the fields held by the host; no register is sent from this method.
  fields.SetField("vsense", b.vsense);
  fields.SetField("ihold", b.ihold);
  fields.SetField("irun", b.irun);
  return h;
}

// Works from the host's fields without reading the chip. Run and hold current are the rounded
// values the bits stand for, while req_hold_ is reported as it was requested.
tmc::CurrentInfo TMCCurrentHelper::GetCurrent() const {
  const tmc::FieldHelper& fields = mcu_tmc_.GetFields();
  const int vsense = static_cast<int>(fields.GetField("vsense"));
  return tmc::CurrentInfo{
      CalcCurrentFromBits(static_cast<int>(fields.GetField("irun")), vsense, sense_resistor_),
      CalcCurrentFromBits(static_cast<int>(fields.GetField("ihold")), vsense, sense_resistor_), req_hold_,
      kMaxCurrent};
}

common::Status TMCCurrentHelper::SetCurrent(double run_current, std::optional<double> hold_current,
                                            double print_time) {
  // Without a new hold current the last requested one applies again, and CalcCurrent caps it to
  // the new run current. At a request of 0.8 A, a run current of 0.5 A holds at 0.5 A, and going
  // back to 1 A holds near 0.8 A.
  req_hold_ = hold_current.value_or(req_hold_);
  const CurrentBits b = CalcCurrent(run_current, req_hold_, sense_resistor_);
  tmc::FieldHelper& fields = mcu_tmc_.GetFields();
  // vsense lives in CHOPCONF, apart from the scales, so that register is sent only when the range
  // changes. It goes out before the scales, and if it fails the scales are neither changed nor
  // sent.
  if (b.vsense != fields.GetField("vsense")) {
    const std::uint32_t val = fields.SetField("vsense", b.vsense);
    RETURN_IF_ERROR(mcu_tmc_.SetRegister(*fields.LookupRegister("vsense"), val, print_time));
  }
  // ihold and irun share IHOLD_IRUN. Setting ihold first lets the value returned for irun carry
  // both, so one write is enough.
  fields.SetField("ihold", b.ihold);
  const std::uint32_t val = fields.SetField("irun", b.irun);
  return mcu_tmc_.SetRegister(*fields.LookupRegister("irun"), val, print_time);
}

using tmc::Bit;
using tmc::Bits;
using tmc::Reg;

// Addresses must stay within seven bits, because the top bit of the first datagram byte marks a
// write.
const tmc::RegisterMap& Registers() {
  static const tmc::RegisterMap kRegs = {
      {"GCONF", 0x00},     {"GSTAT", 0x01},      {"IOIN", 0x04},        {"IHOLD_IRUN", 0x10}, {"TPOWERDOWN", 0x11},
      {"TSTEP", 0x12},     {"TPWMTHRS", 0x13},   {"TCOOLTHRS", 0x14},   {"THIGH", 0x15},      {"XDIRECT", 0x2D},
      {"MSLUT0", 0x60},    {"MSLUT1", 0x61},     {"MSLUT2", 0x62},      {"MSLUT3", 0x63},     {"MSLUT4", 0x64},
      {"MSLUT5", 0x65},    {"MSLUT6", 0x66},     {"MSLUT7", 0x67},      {"MSLUTSEL", 0x68},   {"MSLUTSTART", 0x69},
      {"MSCNT", 0x6A},     {"MSCURACT", 0x6B},   {"CHOPCONF", 0x6C},    {"COOLCONF", 0x6D},   {"DCCTRL", 0x6E},
      {"DRV_STATUS", 0x6F}, {"PWMCONF", 0x70},   {"PWM_SCALE", 0x71},   {"ENCM_CTRL", 0x72},  {"LOST_STEPS", 0x73},
  };
  return kRegs;
}

// Bits takes the highest and the lowest bit, both included: irun at Bits(12, 8) covers five bits,
// scales 0 to 31. XDIRECT, DCCTRL and ENCM_CTRL have addresses in Registers() but no fields here.
// A field name also serves to find its register, as SetCurrent does with vsense and irun.
const tmc::Fields& Fields() {
  static const tmc::Fields kFields({
      Reg("GCONF", {{"i_scale_analog", Bit(0)},      {"internal_rsense", Bit(1)},    {"en_pwm_mode", Bit(2)},
                    {"enc_commutation", Bit(3)},     {"shaft", Bit(4)},              {"diag0_error", Bit(5)},
                    {"diag0_otpw", Bit(6)},          {"diag0_stall", Bit(7)},        {"diag1_stall", Bit(8)},
                    {"diag1_index", Bit(9)},         {"diag1_onstate", Bit(10)},     {"diag1_steps_skipped", Bit(11)},
                    {"diag0_int_pushpull", Bit(12)}, {"diag1_pushpull", Bit(13)},    {"small_hysteresis", Bit(14)},
                    {"stop_enable", Bit(15)},        {"direct_mode", Bit(16)},       {"test_mode", Bit(17)}}),
      Reg("GSTAT", {{"reset", Bit(0)}, {"drv_err", Bit(1)}, {"uv_cp", Bit(2)}}),
      Reg("IOIN", {{"step", Bit(0)}, {"dir", Bit(1)}, {"dcen_cfg4", Bit(2)}, {"dcin_cfg5", Bit(3)},
                   {"drv_enn_cfg6", Bit(4)}, {"dco", Bit(5)}, {"version", Bits(31, 24)}}),
      Reg("IHOLD_IRUN", {{"ihold", Bits(4, 0)}, {"irun", Bits(12, 8)}, {"iholddelay", Bits(19, 16)}}),
      Reg("TPOWERDOWN", {{"tpowerdown", Bits(7, 0)}}),
      Reg("TSTEP", {{"tstep", Bits(19, 0)}}),
      Reg("TPWMTHRS", {{"tpwmthrs", Bits(19, 0)}}),
      Reg("TCOOLTHRS", {{"tcoolthrs", Bits(19, 0)}}),
      Reg("THIGH", {{"thigh", Bits(19, 0)}}),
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
      Reg("CHOPCONF", {{"toff", Bits(3, 0)},   {"hstrt", Bits(6, 4)},   {"hend", Bits(10, 7)}, {"fd3", Bit(11)},
                       {"disfdcc", Bit(12)},   {"rndtf", Bit(13)},      {"chm", Bit(14)},      {"tbl", Bits(16, 15)},
                       {"vsense", Bit(17)},    {"vhighfs", Bit(18)},    {"vhighchm", Bit(19)}, {"sync", Bits(23, 20)},
                       {"mres", Bits(27, 24)}, {"intpol", Bit(28)},     {"dedge", Bit(29)},    {"diss2g", Bit(30)}}),
      Reg("COOLCONF", {{"semin", Bits(3, 0)}, {"seup", Bits(6, 5)}, {"semax", Bits(11, 8)}, {"sedn", Bits(14, 13)},
                       {"seimin", Bit(15)}, {"sgt", Bits(22, 16)}, {"sfilt", Bit(24)}}),
      Reg("DRV_STATUS", {{"sg_result", Bits(9, 0)}, {"fsactive", Bit(15)}, {"cs_actual", Bits(20, 16)},
                         {"stallguard", Bit(24)},   {"ot", Bit(25)},       {"otpw", Bit(26)},
                         {"s2ga", Bit(27)},         {"s2gb", Bit(28)},     {"ola", Bit(29)},
                         {"olb", Bit(30)},          {"stst", Bit(31)}}),
      Reg("PWMCONF", {{"pwm_ampl", Bits(7, 0)}, {"pwm_grad", Bits(15, 8)}, {"pwm_freq", Bits(17, 16)},
                      {"pwm_autoscale", Bit(18)}, {"pwm_symmetric", Bit(19)}, {"freewheel", Bits(21, 20)}}),
      Reg("PWM_SCALE", {{"pwm_scale", Bits(7, 0)}}),
      Reg("LOST_STEPS", {{"lost_steps", Bits(19, 0)}}),
  });
  return kFields;
}

// The registers handed to SetupRegisterDump. Each name must also exist in Registers(), or it has
// no address to read from.
const std::vector<std::string>& ReadRegisters() {
  static const std::vector<std::string> kRead = {"GCONF",    "GSTAT",      "IOIN",      "TSTEP",
                                                 "XDIRECT",  "MSCNT",      "MSCURACT",  "CHOPCONF",
                                                 "DRV_STATUS", "PWM_SCALE", "LOST_STEPS"};
  return kRead;
}

const std::vector<std::string>& SignedFields() {
  // Fields whose top bit is a sign: sgt has seven bits and spans -64 to 63, cur_a and cur_b have
  // nine and span -256 to 255.
  static const std::vector<std::string> kSigned = {"cur_a", "cur_b", "sgt"};
  return kSigned;
}

// Any step that fails returns its error at once, and the objects built so far are released.
common::Result<std::shared_ptr<tmc::TMCDriverObject>> NewTMC2130(const configfile::ConfigWrapper& config) {
  tmc::FieldHelper fields(Fields(), SignedFields(), FieldFormatters());
  // The fields move into the transport, so later steps must reach them through
  // mcu_tmc->GetFields(); the local variable is spent.
  auto mcu_tmc = TRY(MCUTMCSPI::New(config, Registers(), std::move(fields), 13200000.));
  auto endstop = TRY(tmc::TMCVirtualEndstop::New(config, *mcu_tmc));
  // Held by its base type because the command helper and the driver object below share this one
  // instance.
  std::shared_ptr<tmc::CurrentHelper> current = TRY(TMCCurrentHelper::New(config, *mcu_tmc));
  auto cmd = TRY(tmc::TMCCommandHelper::New(config, mcu_tmc, current));
  RETURN_IF_ERROR(cmd->SetupRegisterDump(ReadRegisters()));
  // The driver shares ownership of the transport, so fields set by the steps after this line are
  // the ones it will use.
  auto driver = std::make_shared<tmc::TMCDriverObject>(mcu_tmc, current, cmd, endstop);
  RETURN_IF_ERROR(tmc::TMCWaveTableHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCStealthchopHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCVcoolthrsHelper(config, *mcu_tmc));
  RETURN_IF_ERROR(tmc::TMCVhighHelper(config, *mcu_tmc));
  // Pairs of field name and default. vsense, irun and ihold are left out because the current
  // helper has already derived them from the configured currents.
  RETURN_IF_ERROR(tmc::ApplyConfigFields(
      config, mcu_tmc->GetFields(),
      {{"toff", 4},       {"hstrt", 0},      {"hend", 7},       {"tbl", 1},          {"vhighfs", 0},
       {"vhighchm", 0},   {"semin", 0},      {"seup", 0},       {"semax", 0},        {"sedn", 0},
       {"seimin", 0},     {"sgt", 0},        {"sfilt", 0},      {"iholddelay", 8},   {"pwm_ampl", 128},
       {"pwm_grad", 4},   {"pwm_freq", 1},   {"pwm_autoscale", 1}, {"freewheel", 0}, {"tpowerdown", 0}}));
  return driver;
}

void Register() { tmc::RegisterDriverModule("tmc2130", NewTMC2130); }

}  // namespace zelto::extras::tmc2130
