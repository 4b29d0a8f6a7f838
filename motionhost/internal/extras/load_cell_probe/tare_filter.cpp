/*
 * Turns the filter settings of the config section or of a probing command into a digital filter
 * and installs it in the board's filter object. BuildFilter gathers the settings into a plain
 * ContinuousTareFilter, and DesignFilter computes the sections from it. The helper remembers the
 * design in use, so UpdateFromCommand only designs and installs a filter when a setting has
 * changed.
 */
#include "motionhost/internal/extras/load_cell_probe/tare_filter.h"

#include <cmath>

#include "motionhost/internal/errors/errors.h"

namespace zelto::load_cell_probe {

// Compares settings, not the resulting filters: an unset Drift and a Drift of 0 differ here
// although both design no highpass. That costs no more than installing the same filter again. Null
// equals nothing.
bool ContinuousTareFilter::Equal(const ContinuousTareFilter* other) const {
  if (other == nullptr) return false;
  return Sps == other->Sps && Drift == other->Drift && DriftDelay == other->DriftDelay && Buzz == other->Buzz &&
         BuzzDelay == other->BuzzDelay && Notches == other->Notches && NotchQuality == other->NotchQuality;
}

common::Result<std::shared_ptr<trigger_analog::DigitalFilter>> ContinuousTareFilter::DesignFilter(
    trigger_analog::ConfigErrorFunc error) const {
  auto filter = std::make_shared<trigger_analog::DigitalFilter>(Sps.value_or(0), error);
  // A cutoff that is unset or 0 switches its section off; with no highpass, lowpass or notch set
  // the filter is returned without sections.
  if (Drift && *Drift != 0) {
    RETURN_IF_ERROR(filter->AddHighpass(*Drift, static_cast<int>(DriftDelay.value_or(0))));
  }
  if (Buzz && *Buzz != 0) RETURN_IF_ERROR(filter->AddLowpass(*Buzz, static_cast<int>(BuzzDelay.value_or(0))));
  // The table holds no notch designs.
  if (!Notches.empty()) RETURN_IF_ERROR(filter->AddNotch(Notches.front(), NotchQuality.value_or(0)));
  return filter;
}

common::Result<std::unique_ptr<ContinuousTareFilterHelper>> ContinuousTareFilterHelper::New(
    const configfile::ConfigWrapper& config, load_cell::Sensor& sensor,
    std::shared_ptr<trigger_analog::MCUSosFilter> sos_filter) {
  const double sps = SensorSamplesPerSecond(sensor);
  // Half the sample rate is the highest frequency a sampled signal can carry, so it bounds the
  // filter frequencies. At 320 samples per second it is 160 and the buzz cutoff's limits are 80
  // and 160; at 100 it is 50 and they are 49 and 50, where the minus 1 keeps the lower limit under
  // the upper.
  const double max_freq = std::floor(0.5 * sps);
  auto drift = TRY(ParamHelper::NewOptionalFloat(config, "drift_filter_cutoff_frequency", Bounds{0.1, 20, {}, {}}));
  auto drift_delay = TRY(ParamHelper::NewInt(config, "drift_filter_delay", 2, 1, 2));
  auto buzz = TRY(ParamHelper::NewOptionalFloat(config, "buzz_filter_cutoff_frequency",
                                                Bounds{{}, {}, std::min(80.0, max_freq - 1), max_freq}));
  auto buzz_delay = TRY(ParamHelper::NewInt(config, "buzz_filter_delay", 2, 1, 2));
  auto notches = TRY(ParamHelper::NewFloatList(config, "notch_filter_frequencies", {}, 0.0, max_freq, 2));
  auto quality = TRY(ParamHelper::NewFloat(config, "notch_filter_quality", 2.0, Bounds{0.5, 6, {}, {}}));
  std::unique_ptr<ContinuousTareFilterHelper> h(new ContinuousTareFilterHelper(
      sps, std::move(drift), std::move(drift_delay), std::move(buzz), std::move(buzz_delay), std::move(notches),
      std::move(quality)));
  h->sos_filter_ = std::move(sos_filter);
  // Without a command the values come from the config. The result also becomes the active design,
  // so the first command that changes nothing finds it equal and installs nothing.
  h->config_design_ = TRY(h->BuildFilter(nullptr));
  h->active_design_ = h->config_design_;
  // The error maker is passed in because the same design step fails as a config error here and as
  // a command error in UpdateFromCommand.
  auto design = TRY(h->config_design_.DesignFilter([](std::string_view format, std::span<const common::FmtArg> args) {
    return errors::NewArgs(errors::kConfigError, format, args);
  }));
  h->sos_filter_->SetFilterDesign(std::move(design));
  return h;
}

common::Result<ContinuousTareFilter> ContinuousTareFilterHelper::BuildFilter(const gcode::GCodeCommand* gcmd) const {
  const auto drift = TRY(drift_.GetOptionalFloat(gcmd));
  const auto drift_order = TRY(drift_delay_.GetInt(gcmd));
  const auto buzz = TRY(buzz_.GetOptionalFloat(gcmd));
  const auto buzz_order = TRY(buzz_delay_.GetInt(gcmd));
  // Takes the drift and buzz cutoffs as arguments, so those two have to be read first.
  const auto notches = TRY(notches_.GetFloatList(gcmd, drift, buzz));
  const double quality = TRY(notch_quality_.GetFloat(gcmd));
  ContinuousTareFilter f;
  f.Sps = sps_;
  f.Drift = drift_.LastValue(gcmd);
  f.DriftDelay = drift_order;
  f.Buzz = buzz_.LastValue(gcmd);
  f.BuzzDelay = buzz_order;
  f.Notches = notches;
  f.NotchQuality = quality;
  return f;
}

common::Status ContinuousTareFilterHelper::UpdateFromCommand(gcode::GCodeCommand& gcmd) {
  ContinuousTareFilter design = TRY(BuildFilter(&gcmd));
  // Compared with the design in use, not the config's: after a command moved the buzz cutoff from
  // 100 to 120, another 120 does nothing, while 100 installs the earlier design again.
  if (design.Equal(&active_design_)) return common::Ok();
  auto filter = TRY(design.DesignFilter([&gcmd](std::string_view format, std::span<const common::FmtArg> args) {
    return gcmd.ErrorfArgs(format, args);
  }));
  // Reached only once the design has succeeded, so a rejected setting leaves both the installed
  // filter and active_design_ as they were. The two are replaced together, or the next comparison
  // would be made against the wrong design.
  sos_filter_->SetFilterDesign(std::move(filter));
  active_design_ = std::move(design);
  return common::Ok();
}

}  // namespace zelto::load_cell_probe
