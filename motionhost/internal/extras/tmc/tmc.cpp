/*
 * Turns options of a driver section, and of the stepper section it names, into values in the
 * driver's field cache. The threshold helpers share one path: the option is looked up, its
 * velocity is converted to a TSTEP count, and that count, or a fallback when the option is absent,
 * goes into the field. The conversion reads "mres" from the same cache, so TMCMicrostepHelper has
 * to run before the threshold helpers. For a threshold, a missing option and an option of 0 are
 * different cases.
 */
#include "motionhost/internal/extras/tmc/tmc.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::extras::tmc {

using configfile::Default;
using configfile::Min;

namespace {
// Splits on runs of whitespace, so doubled, leading or trailing spaces yield no empty words.
std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}
}  // namespace

// Drops the first word and joins the rest with single spaces; a one-word section gives an empty
// name.
std::string StepperNameOf(const std::string& section) {
  auto words = Words(section);
  std::string out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) out += " ";
    out += words[i];
  }
  return out;
}

std::string ShortName(const std::string& section) {
  auto words = Words(section);
  return words.empty() ? section : words.back();
}

common::Status TMCMicrostepHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc) {
  FieldHelper& fields = mcu_tmc.GetFields();
  const std::string stepper_name = StepperNameOf(config.GetName());
  if (!config.HasSection(stepper_name)) {
    return common::Fail(
        errors::NewConfigError("Could not find config section '[%s]' required by tmc driver", stepper_name));
  }
  const configfile::ConfigWrapper sconfig = config.GetSection(stepper_name);
  const int microsteps = TRY(sconfig.GetInt("microsteps"));
  int mres = -1;
  // Matches only the powers of two from 256 down to 1: 16 microsteps give mres 4, while 12 leaves
  // mres at -1 and is refused below.
  for (int i = 0; i <= 8; ++i) {
    if ((256 >> i) == microsteps) mres = i;
  }
  if (mres < 0) {
    return common::Fail(errors::NewConfigError("Choice '%s' for option '%s' in section '%s' is not a valid choice",
                                               std::to_string(microsteps), std::string("microsteps"), stepper_name));
  }
  fields.SetField("mres", mres);
  fields.SetField("intpol", TRY(config.GetBoolean("interpolate", Default(true))) ? 1 : 0);
  return common::Ok();
}

common::Status TMCWaveTableHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc) {
  static const std::pair<const char*, std::int64_t> kDefaults[] = {
      {"mslut0", 0xAAAAB554}, {"mslut1", 0x4A9554AA}, {"mslut2", 0x24492929}, {"mslut3", 0x10104222},
      {"mslut4", 0xFBFFFFFF}, {"mslut5", 0xB5BB777D}, {"mslut6", 0x49295556}, {"mslut7", 0x00404222},
      {"w0", 2},   {"w1", 1},   {"w2", 1},   {"w3", 1},   {"x1", 128}, {"x2", 255}, {"x3", 255},
      {"start_sin", 0}, {"start_sin90", 247},
  };
  FieldHelper& fields = mcu_tmc.GetFields();
  // Stops at the first field that fails and passes its error on.
  for (const auto& [field, def] : kDefaults) RETURN_IF_ERROR(fields.SetConfigField(config, field, value::Value(def)));
  return common::Ok();
}

// The velocity is checked first, so 0 or less needs neither a step source nor a frequency. With
// both sources given, the stepper wins.
common::Result<std::int64_t> TMCtstepHelper(MCUTMC& mcu_tmc, double velocity, const stepper::MCUStepper* stepper,
                                            const configfile::ConfigWrapper* config) {
  if (velocity <= 0.) return kMaxTstep;
  double step_dist = 0.;
  if (stepper != nullptr) {
    step_dist = stepper->GetStepDist();
  } else if (config != nullptr) {
    const auto sconfig = config->GetSection(StepperNameOf(config->GetName()));
    const auto sd = TRY(stepper::ParseStepDistance(sconfig, std::nullopt, false));
    step_dist = sd.rotation_distance / sd.steps_per_rotation;
  } else {
    return common::Fail(common::Error("tmc: velocity helper requires stepper or config"));
  }
  const std::int64_t mres = mcu_tmc.GetFields().GetField("mres");
  const auto freq = mcu_tmc.GetTMCFrequency();
  if (!freq) return common::Fail(common::Error("tmc: velocity helper requires driver frequency"));
  // step_dist is the travel of one configured microstep; dividing by 2^mres gives that of a 1/256
  // microstep, e.g. 0.0125 mm / 16 = 0.00078125 mm for mres 4.
  const double step_dist_256 = step_dist / static_cast<double>(std::int64_t{1} << mres);
  const double threshold = std::trunc(step_dist_256 * *freq / velocity + 0.5);
  // Clamped while still a double, since a tiny velocity could give a number too large for the
  // integer cast.
  return static_cast<std::int64_t>(std::clamp(threshold, 0., static_cast<double>(kMaxTstep)));
}

common::Result<std::optional<double>> OptionalThreshold(const configfile::ConfigWrapper& config, const char* option) {
  if (!config.GetFileConfig().HasOption(config.GetName(), option)) return std::optional<double>();
  return std::optional<double>(TRY(config.GetFloat(option, Min(0.))));
}

namespace {
// The field gets the TSTEP count of the option's velocity, or `absent` without it.
common::Result<bool> SetThresholdField(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc, const char* option,
                                       const char* field, std::int64_t absent) {
  auto velocity = TRY(OptionalThreshold(config, option));
  std::int64_t v = absent;
  if (velocity) v = TRY(TMCtstepHelper(mcu_tmc, *velocity, nullptr, &config));
  mcu_tmc.GetFields().SetField(field, v);
  return velocity.has_value();
}
}  // namespace

// The presence of the option, not its value, selects the mode: "stealthchop_threshold: 0" still
// switches it on, with tpwmthrs at kMaxTstep.
common::Status TMCStealthchopHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc) {
  const bool present = TRY(SetThresholdField(config, mcu_tmc, "stealthchop_threshold", "tpwmthrs", kMaxTstep));
  FieldHelper& fields = mcu_tmc.GetFields();
  if (fields.LookupRegister("en_pwm_mode")) {
    fields.SetField("en_pwm_mode", present ? 1 : 0);
  } else {
    // This flag has the opposite sense of en_pwm_mode, hence the swapped values.
    fields.SetField("en_spreadcycle", present ? 0 : 1);
  }
  return common::Ok();
}

// Without the option the field is 0; an option of 0 gives kMaxTstep instead.
common::Status TMCVcoolthrsHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc) {
  RETURN_IF_ERROR(SetThresholdField(config, mcu_tmc, "coolstep_threshold", "tcoolthrs", 0));
  return common::Ok();
}

common::Status TMCVhighHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc) {
  RETURN_IF_ERROR(SetThresholdField(config, mcu_tmc, "high_velocity_threshold", "thigh", 0));
  return common::Ok();
}

}  // namespace zelto::extras::tmc
