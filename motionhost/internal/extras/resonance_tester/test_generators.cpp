// Test axes and the two test generators: vibration pulses of rising frequency, and the
// same with a slow square-wave sweep added on top.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/resonance_tester/resonance_tester.h"

namespace zelto::extras::resonance_tester {

using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

// Only lowercase letters are compared, so a character other than x, y or z would give a zero
// vector; ParseAxis lowercases and checks the letter first.
TestAxis TestAxis::Named(char axis) {
  TestAxis a;
  a.name_ = std::string(1, axis);
  a.dir_ = {axis == 'x' ? 1. : 0., axis == 'y' ? 1. : 0., axis == 'z' ? 1. : 0.};
  return a;
}

// The name keeps the components as given while the direction is scaled to unit length: 1,1,0 is
// named axis=1.000,1.000,0.000 but points along 0.707,0.707,0. The length is a divisor, so the
// components must not all be zero; ParseAxis rejects that case.
TestAxis TestAxis::Direction(double x, double y, double z) {
  TestAxis a;
  a.name_ = common::Sprintf("axis=%.3f,%.3f,%.3f", x, y, z);
  const double len = std::sqrt(x * x + y * y + z * z);
  a.dir_ = {x / len, y / len, z / len};
  return a;
}

std::array<double, 3> TestAxis::GetPoint(double length) const {
  return {dir_[0] * length, dir_[1] * length, dir_[2] * length};
}

// One shared axis is enough: the diagonal 1,1,0 matches "y" as well as "xy", but not "z".
bool TestAxis::Matches(std::string_view chip_axis) const {
  return (dir_[0] != 0. && chip_axis.find('x') != std::string_view::npos) ||
         (dir_[1] != 0. && chip_axis.find('y') != std::string_view::npos) ||
         (dir_[2] != 0. && chip_axis.find('z') != std::string_view::npos);
}

// Empty parts are kept, so n separators give n + 1 parts: "1,,2" yields three and an empty text
// yields one. ParseAxis counts components this way.
std::vector<std::string> SplitText(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Case is folded before anything else, so "X" is accepted and error messages quote the lowercased
// text.
common::Result<TestAxis> ParseAxis(const std::string& raw) {
  const std::string axis = configfile::Lower(raw);
  if (axis == "x" || axis == "y" || axis == "z") return TestAxis::Named(axis[0]);
  const std::vector<std::string> parts = SplitText(axis, ',');
  if (axis.empty() || (parts.size() != 2 && parts.size() != 3)) {
    return common::Fail(errors::NewCommandError("Invalid format of axis '%s'", axis));
  }
  // Z stays zero when only two components are given, so "1,1" is a direction in the XY plane.
  double dir[3] = {0., 0., 0.};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A component that is not a finite number has no direction to shake in.
    auto v = gcode::ParseFloatText(gcode::TrimSpace(parts[i]));
    if (!v || !std::isfinite(*v)) {
      return common::Fail(errors::NewCommandError("Unable to parse axis direction '%s'", axis));
    }
    dir[i] = *v;
  }
  // Nor does a direction of no length: the test moves along the normalised vector.
  if (dir[0] == 0. && dir[1] == 0. && dir[2] == 0.) {
    return common::Fail(errors::NewCommandError("Axis direction '%s' has no length", axis));
  }
  return TestAxis::Direction(dir[0], dir[1], dir[2]);
}

// min_freq has to be read first because it is the lower bound of both maximum frequencies. TRY
// returns the first failure to the caller.
common::Result<VibrationPulseTestGenerator> VibrationPulseTestGenerator::New(const configfile::ConfigWrapper& config) {
  VibrationPulseTestGenerator g;
  g.min_freq_ = TRY(config.GetFloat("min_freq", Default(5.), Min(1.)));
  g.max_freq_ = TRY(config.GetFloat("max_freq", Default(135.), Min(g.min_freq_), Max(300.)));
  g.max_freq_z_ = TRY(config.GetFloat("max_freq_z", Default(100.), Min(g.min_freq_), Max(300.)));
  g.accel_per_hz_ = TRY(config.GetFloat("accel_per_hz", Default(60.), Above(0.)));
  g.accel_per_hz_z_ = TRY(config.GetFloat("accel_per_hz_z", Default(15.), Above(0.)));
  g.hz_per_sec_ = TRY(config.GetFloat("hz_per_sec", Default(1.), Min(0.1), Max(2.)));
  return g;
}

// Sets the values GenTest works from, so it must run first. Command parameters win over config
// options, and is_z selects the Z defaults for end frequency and acceleration. Fields are assigned
// one by one, so after a failure the earlier ones already hold the new command's values.
common::Status VibrationPulseTestGenerator::PrepareTest(const gcode::GCodeCommand& gcmd, bool is_z) {
  freq_start_ = TRY(gcmd.GetFloatDefault("FREQ_START", min_freq_, {gcode::Min(1.)}));
  freq_end_ = TRY(gcmd.GetFloatDefault("FREQ_END", is_z ? max_freq_z_ : max_freq_,
                                       {gcode::Min(freq_start_), gcode::Max(300.)}));
  test_accel_per_hz_ =
      TRY(gcmd.GetFloatDefault("ACCEL_PER_HZ", is_z ? accel_per_hz_z_ : accel_per_hz_, {gcode::Above(0.)}));
  // The bound is looser than that of the config option: 0.05 is accepted here, while hz_per_sec
  // must be at least 0.1.
  test_hz_per_sec_ = TRY(gcmd.GetFloatDefault("HZ_PER_SEC", hz_per_sec_, {gcode::Above(0.), gcode::Max(2.)}));
  return common::Ok();
}

// A step's time is when it ends, counted from the start of the test, and its acceleration holds
// until then. Starting at 5 Hz with 60 per Hz, the first pair is +300 until 0.05 s and -300 until
// 0.1 s.
std::vector<TestStep> VibrationPulseTestGenerator::GenTest() const {
  std::vector<TestStep> out;
  if (freq_start_ > 0. && test_hz_per_sec_ > 0.) {
    out.reserve(static_cast<std::size_t>(2. * (freq_end_ * freq_end_ - freq_start_ * freq_start_) /
                                         (2. * test_hz_per_sec_)) +
                16);
  }
  double freq = freq_start_, t = 0.;
  double sign = 1.;
  // The small margin keeps rounding from dropping the end frequency. Equal start and end
  // frequencies still give at least one pair.
  while (freq <= freq_end_ + 0.000001) {
    // Half a period per frequency: a quarter period one way, a quarter the other, so
    // the speed is back where it was before the pair.
    const double t_seg = 0.25 / freq;
    // Acceleration grows with frequency as the segment shrinks, so the peak speed of a pair stays
    // constant: 60 * f * 0.25 / f = 15.
    const double accel = test_accel_per_hz_ * freq;
    t += t_seg;
    out.push_back({t, sign * accel, freq});
    t = t_seg + t;
    out.push_back({t, -(sign * accel), freq});
    // The pair lasted 2 * t_seg, and the frequency rises for that long: 5 Hz takes 0.1 s, so at 1
    // Hz per second the next pair runs at 5.1 Hz.
    freq = test_hz_per_sec_ * (2. * t_seg) + freq;
    // The next pair pushes the other way first, so its displacement offsets the previous one
    // instead of adding to it.
    sign = -sign;
  }
  return out;
}

common::Result<SweepingVibrationsTestGenerator> SweepingVibrationsTestGenerator::New(
    const configfile::ConfigWrapper& config) {
  SweepingVibrationsTestGenerator g;
  g.vibration_generator_ = TRY(VibrationPulseTestGenerator::New(config));
  g.sweeping_accel_ = TRY(config.GetFloat("sweeping_accel", Default(400.), Above(0.)));
  g.sweeping_accel_z_ = TRY(config.GetFloat("sweeping_accel_z", Default(50.), Above(0.)));
  g.sweeping_period_ = TRY(config.GetFloat("sweeping_period", Default(1.2), Min(0.)));
  return g;
}

common::Status SweepingVibrationsTestGenerator::PrepareTest(const gcode::GCodeCommand& gcmd, bool is_z) {
  RETURN_IF_ERROR(vibration_generator_.PrepareTest(gcmd, is_z));
  test_sweeping_accel_ =
      TRY(gcmd.GetFloatDefault("SWEEPING_ACCEL", is_z ? sweeping_accel_z_ : sweeping_accel_, {gcode::Above(0.)}));
  test_sweeping_period_ = TRY(gcmd.GetFloatDefault("SWEEPING_PERIOD", sweeping_period_, {gcode::Min(0.)}));
  return common::Ok();
}

// Merges two timelines: the pulse steps and the turns of the sweep. Accelerations are summed, and
// the frequency reported is that of the pulse alone.
std::vector<TestStep> SweepingVibrationsTestGenerator::GenTest() const {
  const std::vector<TestStep> pulses = vibration_generator_.GenTest();
  // The sweep is a square wave: it first turns after √2/8 of a period, then after
  // √2/8 + 1/4, then every half period, so the slow motion stays centred.
  double accel_fraction = std::sqrt(2.) * 0.125;
  // With a period of zero the next turn never comes, so the pulses pass through unsplit and with
  // nothing added.
  double t_rem = std::numeric_limits<double>::infinity();
  double sweep = 0.;
  if (test_sweeping_period_ != 0.) {
    t_rem = test_sweeping_period_ * accel_fraction;
    sweep = test_sweeping_accel_;
  }
  std::vector<TestStep> out;
  // The sweep turns twice per period, and each turn adds one step: 130 s at a period of 1.2 s
  // gives room for 218 more. The period test also avoids a division by zero.
  out.reserve(pulses.size() + (test_sweeping_period_ > 0. && !pulses.empty()
                                   ? static_cast<std::size_t>(2. * pulses.back().time / test_sweeping_period_) + 2
                                   : 0));
  double last_t = 0., sig = 1.;
  // With 400 and a 1.2 s period, the sweep turns at 0.212 s with speed 85, then 0.512 s later with
  // speed -120, just as its position is back at the start. From there the speed swings between
  // -120 and 120.
  accel_fraction += 0.25;
  for (const TestStep& step : pulses) {
    double t_seg = step.time - last_t;
    // A loop rather than a single test, because a short period can turn several times within one
    // pulse step.
    while (t_rem <= t_seg) {
      // A pulse step that spans a turn of the sweep is split there.
      last_t += t_rem;
      out.push_back({last_t, step.accel + sweep * sig, step.freq});
      sig = -sig;
      t_seg -= t_rem;
      t_rem = accel_fraction * test_sweeping_period_;
      accel_fraction = 0.5;
    }
    t_rem -= t_seg;
    // Ends on the pulse's own time, so splitting does not let rounding errors build up in the
    // timeline.
    out.push_back({step.time, step.accel + sweep * sig, step.freq});
    last_t = step.time;
  }
  return out;
}

namespace {
// A missing value and one that is not a number both come back empty, which lets the caller fall
// back in either case.
std::optional<double> Number(const value::Value* v) {
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  return v->AsNumber();
}
}  // namespace

common::Result<std::pair<double, double>> LookupZLimits(const configfile::ObjectPtr& configfile) {
  auto* status = dynamic_cast<configfile::StatusProvider*>(configfile.get());
  if (status == nullptr) return common::Fail(common::Error("configfile object has wrong type"));
  const value::Value st = status->GetStatus(0.);
  const value::Value* settings = st.Find("settings");
  if (settings == nullptr || !settings->IsMap()) {
    return common::Fail(common::Error("configfile settings have wrong type"));
  }
  const value::Value* printer = settings->Find("printer");
  if (printer == nullptr || !printer->IsMap()) return common::Fail(common::Error("printer section is not available"));
  // Velocity and acceleration fall back to the general limits independently, so a config may set
  // just one of the Z options.
  auto velocity = Number(printer->Find("max_z_velocity"));
  if (!velocity) velocity = Number(printer->Find("max_velocity"));
  auto accel = Number(printer->Find("max_z_accel"));
  if (!accel) accel = Number(printer->Find("max_accel"));
  if (!velocity || !accel) return common::Fail(common::Error("printer limits are not available"));
  return std::make_pair(*velocity, *accel);
}

}  // namespace zelto::extras::resonance_tester
