#include "motionhost/internal/extras/tmc2130/tmc2130.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"

namespace zelto::extras::tmc2130 {

using configfile::Above;
using configfile::Default;
using configfile::Max;

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kMaxCurrent = 2.0;

double FullScale(int vsense) { return vsense ? 0.18 : 0.32; }

int Bits(double current, double vref, double r) {
  const double b = std::trunc(current * (32. * r) * kSqrt2 / vref + 0.5) - 1.;
  return static_cast<int>(std::clamp(b, 0., 31.));
}

tmc::FieldFormatter Flag(const char* text) {
  return [text](std::int64_t v) { return v ? std::string(text) : std::string(); };
}
}  // namespace

const tmc::FieldFormatters& FieldFormatters() {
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

CurrentBits CalcCurrent(double run_current, double hold_current, double sense_resistor) {
  const double r = sense_resistor + 0.020;
  CurrentBits out{1, Bits(run_current, 0.18, r), 0};
  if (out.irun == 31) {
    const double cur1 = 5.76 / (32. * r * kSqrt2);
    if (run_current > cur1) {
      const int irun2 = Bits(run_current, 0.32, r);
      const double cur2 = 0.32 * (irun2 + 1) / (32. * r * kSqrt2);
      if (std::abs(run_current - cur1) > std::abs(run_current - cur2)) {
        out.vsense = 0;
        out.irun = irun2;
      }
    }
  }
  out.ihold = Bits(std::min(hold_current, run_current), FullScale(out.vsense), r);
  return out;
}

double CalcCurrentFromBits(int bits, int vsense, double sense_resistor) {
  const double r = sense_resistor + 0.020;
  return FullScale(vsense) * (bits + 1) / (32. * r * kSqrt2);
}

common::Result<std::shared_ptr<TMCCurrentHelper>> TMCCurrentHelper::New(const configfile::ConfigWrapper& config,
                                                                       tmc::MCUTMC& mcu_tmc) {
  std::shared_ptr<TMCCurrentHelper> h(new TMCCurrentHelper(mcu_tmc));
  const double run = TRY(config.GetFloat("run_current", Above(0.), Max(kMaxCurrent)));
  const double hold = TRY(config.GetFloat("hold_current", Default(kMaxCurrent), Above(0.), Max(kMaxCurrent)));
  h->req_hold_ = hold;
  h->sense_resistor_ = TRY(config.GetFloat("sense_resistor", Default(0.110), Above(0.)));
  const CurrentBits b = CalcCurrent(run, hold, h->sense_resistor_);
  tmc::FieldHelper& fields = mcu_tmc.GetFields();
  fields.SetField("vsense", b.vsense);
  fields.SetField("ihold", b.ihold);
  fields.SetField("irun", b.irun);
  return h;
}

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
  req_hold_ = hold_current.value_or(req_hold_);
  const CurrentBits b = CalcCurrent(run_current, req_hold_, sense_resistor_);
  tmc::FieldHelper& fields = mcu_tmc_.GetFields();
  if (b.vsense != fields.GetField("vsense")) {
    const std::uint32_t val = fields.SetField("vsense", b.vsense);
    RETURN_IF_ERROR(mcu_tmc_.SetRegister(*fields.LookupRegister("vsense"), val, print_time));
  }
  fields.SetField("ihold", b.ihold);
  const std::uint32_t val = fields.SetField("irun", b.irun);
  return mcu_tmc_.SetRegister(*fields.LookupRegister("irun"), val, print_time);
}

}  // namespace zelto::extras::tmc2130
