// Tap detection: the tool head descends until the board's analog trigger sees, in the
// low-passed derivative of the frequency, the nozzle pressing on the bed; it then lifts,
// and the frequencies recorded during the first part of the lift are fitted against
// the tool head's Z (a straight line while the nozzle still presses, a parabola once
// it is free) to find the height at which the nozzle left the bed.
//
// Everything runs on the reactor; the analysis runs in the gatherer's message handling
// and yields twice so that a long sample list does not hold up other work.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/probe_eddy_current/sessions.h"
#include "motionhost/internal/extras/trigger_analog/digital_filter.h"

namespace zelto::extras::probe_eddy_current {

struct TapSample {
  double freq = 0;
  double z = 0;
};

// zContact, freqContact, depressSlope, slope, slope2.
using TapCoeffs = std::array<double, 5>;

struct TapInfo {
  std::string status;  // "success" or "fail"
  double depress_dist = 0;
  TapCoeffs coeffs{};
};

// The piecewise least-squares fit: a line at or below the contact, a parabola above
// it, joined at the contact.
class TapBestFit {
 public:
  // Five zeros for fewer than two samples. The samples rise in Z.
  TapCoeffs FindBestFit(const std::vector<TapSample>& samples);
  // The candidate fits computed by the last search.
  int Evaluations() const { return evaluations_; }

 private:
  using Sums = std::array<double, 11>;
  struct Fit {
    double error;
    std::array<double, 4> a;
  };
  Fit CalcLeastSquares(const std::vector<TapSample>& s, double c);
  std::map<std::size_t, Sums> least_squares_cache_;
  int evaluations_ = 0;
};

class EddyTap final : public homing::ProbeSession, public std::enable_shared_from_this<EddyTap> {
 public:
  static common::Result<std::shared_ptr<EddyTap>> New(const configfile::ConfigWrapper& config,
                                                      std::shared_ptr<ldc1612::LDC1612> sensor,
                                                      std::shared_ptr<EddyParameterHelper> params,
                                                      std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger);
  common::Result<probe::HardwareProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& gcmd);
  common::Status RunProbe(gcode::GCodeCommand& gcmd) override;
  std::vector<homing::ProbeResultPtr> PullProbedResults() override;
  common::Status EndProbeSession() override;
  const std::optional<TapInfo>& GetLastTapInfo() const { return last_tap_; }
  double TapZOffset() const { return tap_z_offset_; }
  double TapThreshold() const { return tap_threshold_; }

  // The analysis of a pull-back window (public for tests): `positions` gives the tool
  // head position at a sample's time.
  using PositionFn = std::function<common::Result<std::vector<double>>(double print_time)>;
  common::Result<ProbeResult> AnalyzePullback(const std::vector<EddySample>& samples, double start, double end,
                                              const PositionFn& positions);
  void SetCurrentThreshold(double threshold) { current_tap_threshold_ = threshold; }

 private:
  EddyTap() = default;

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<ldc1612::LDC1612> sensor_;
  std::shared_ptr<EddyParameterHelper> params_;
  std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger_;
  double z_min_position_ = 0;
  std::shared_ptr<EddyGatherSamples> gather_;
  std::shared_ptr<trigger_analog::DigitalFilter> filter_design_;
  double tap_z_offset_ = 0;
  double tap_threshold_ = 0;
  double current_tap_threshold_ = 0;
  std::optional<TapInfo> last_tap_;
};

// The timing check of a window's samples: "Tap detected too close to start of move",
// "Unable to obtain probe_eddy_current sensor readings", the gaps and the clock errors.
common::Status ValidateSamplesTime(const std::vector<EddySample>& samples, double start, double end, int data_rate);

}  // namespace zelto::extras::probe_eddy_current
