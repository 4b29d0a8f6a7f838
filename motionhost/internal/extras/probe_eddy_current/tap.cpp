/*
 * Measures where the nozzle leaves the bed after a tap. RunProbe drives Z down until the trigger
 * fires, lifts, and queues a request for the sensor samples around the start of that lift;
 * AnalyzePullback runs once those samples are in and pairs each frequency with the tool head's
 * height at its time. TapBestFit then finds the height where two curves meet, one for the pressed
 * bed and one for free air, and the result is accepted only if its slopes and press depth are
 * plausible. StartProbeSession has to come before RunProbe, since it arms the trigger and creates
 * the gatherer, which EndProbeSession releases.
 */
#include "motionhost/internal/extras/probe_eddy_current/tap.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/homing.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/extras/probe_eddy_current/toolhead_view.h"
#include "motionhost/internal/mathutil/mathutil.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::probe_eddy_current {

namespace {

using configfile::Above;
using configfile::Default;

common::Error TapError(const std::string& detail) {
  return errors::NewCommandError("Unable to detect tap: %s", detail);
}

}  // namespace

// ---- Fit ----------------------------------------------------------------------------

TapBestFit::Fit TapBestFit::CalcLeastSquares(const std::vector<TapSample>& s, double c) {
  // Fits freq = a0 + a1*min(z-c, 0) + a2*max(z, c) + a3*max(z, c)^2 for one candidate contact
  // height c: a straight line below it and a parabola above it, joined at c. The samples must be
  // sorted by z and k includes a sample exactly at c, so heights -0.1, 0, 0.1 with c = 0 give k =
  // 2.
  ++evaluations_;
  // k = the samples at or below the contact.
  const std::size_t k = static_cast<std::size_t>(
      std::upper_bound(s.begin(), s.end(), c, [](double v, const TapSample& t) { return v < t.z; }) - s.begin());
  // The raw sums depend only on k, not on c, so late guesses that fall between the same two
  // samples skip the pass over the data. This holds for one sample set only.
  auto it = least_squares_cache_.find(k);
  if (it == least_squares_cache_.end()) {
    Sums sums{};
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double z = s[i].z, f = s[i].freq;
      if (i < k) {
        sums[0] += z;
        sums[1] += z * z;
        sums[2] += f;
        sums[3] += f * z;
      } else {
        sums[4] += z;
        sums[5] += z * z;
        sums[6] += z * z * z;
        sums[7] += z * z * z * z;
        sums[8] += f;
        sums[9] += f * z;
        sums[10] += f * z * z;
      }
    }
    it = least_squares_cache_.emplace(k, sums).first;
  }
  const Sums& S = it->second;
  const double n = static_cast<double>(s.size());
  const double kk = static_cast<double>(k);
  // The sums are turned into products of the model's terms without another pass: below the contact
  // max(z, c) is the constant c, so each of those k samples adds c, c^2, c^3 or c^4.
  const double m01 = S[0] - kk * c;
  const double m02 = S[4] + kk * c;
  const double m03 = S[5] + kk * c * c;
  const double m11 = S[1] - 2 * c * S[0] + kk * c * c;
  const double m12 = c * m01;
  const double m13 = c * c * m01;
  const double m23 = S[6] + kk * c * c * c;
  const double m33 = S[7] + kk * c * c * c * c;
  // Symmetric normal equations. m03 also stands on the diagonal because the product of the
  // constant and squared terms equals the square of the max(z, c) term.
  const mathutil::Matrix M = {{n, m01, m02, m03}, {m01, m11, m12, m13}, {m02, m12, m03, m23}, {m03, m13, m23, m33}};
  const double b[4] = {S[2] + S[8], S[3] - c * S[2], S[9] + c * S[2], S[10] + c * c * S[2]};
  mathutil::Matrix x = mathutil::GaussianSolve(M, {{b[0]}, {b[1]}, {b[2]}, {b[3]}}, false);
  std::array<double, 4> a{};
  if (!x.empty()) {
    for (std::size_t i = 0; i < 4; ++i) a[i] = x[i][0];
  }
  // A negative a3 would bend the free-air curve downwards, so the fit is repeated with a straight
  // line there and a3 stays 0.
  if (!x.empty() && a[3] < 0) {
    const mathutil::Matrix M3 = {{n, m01, m02}, {m01, m11, m12}, {m02, m12, m03}};
    x = mathutil::GaussianSolve(M3, {{b[0]}, {b[1]}, {b[2]}}, false);
    a = {};
    if (!x.empty()) {
      for (std::size_t i = 0; i < 3; ++i) a[i] = x[i][0];
    }
  }
  // An unsolvable system gets the largest error, which the search's strict comparison never
  // accepts.
  if (x.empty()) return {DBL_MAX, {0, 0, 0, 0}};
  // This is the sum of squared residuals less the sum of freq^2. That missing part is the same for
  // every c, so values may be negative and still compare correctly.
  return {-(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]), a};
}

TapCoeffs TapBestFit::FindBestFit(const std::vector<TapSample>& samples) {
  evaluations_ = 0;
  if (samples.size() < 2) return {0, 0, 0, 0, 0};
  // Heights and frequencies are shifted to around zero, which keeps the sums up to z^4 from losing
  // precision. Both shifts are added back in the returned coefficients.
  const double base_z = (samples.front().z + samples.back().z) / 2;
  const double base_freq = (samples.front().freq + samples.back().freq) / 2;
  std::vector<TapSample> s;
  s.reserve(samples.size());
  for (const auto& t : samples) s.push_back({t.freq - base_freq, t.z - base_z});
  std::stable_sort(s.begin(), s.end(), [](const TapSample& a, const TapSample& b) { return a.z < b.z; });
  least_squares_cache_.clear();
  double low = s.front().z, high = s.back().z;
  double best = low, best_err = DBL_MAX;
  std::array<double, 4> best_a{};
  // Narrows the bracket around the best height by probing the middle of its wider side. From 0 to
  // 0.4 the first guess is 0.2; if 0.1 is then worse, low becomes 0.1 and the next guess is 0.3.
  // It settles in one dip of the error, so it relies on there being a single minimum.
  while (high - low > 0.00005) {
    const double guess = best < (low + high) / 2 ? (best + high) / 2 : (best + low) / 2;
    const Fit fit = CalcLeastSquares(s, guess);
    if (fit.error < best_err) {
      if (best < guess) {
        low = best;
      } else {
        high = best;
      }
      best = guess;
      best_err = fit.error;
      best_a = fit.a;
    } else if (guess > best) {
      high = guess;
    } else {
      low = guess;
    }
  }
  least_squares_cache_.clear();
  const auto& a = best_a;
  // In order: contact height, frequency there, slope below, slope just above, and curvature. The
  // slope above is the parabola's derivative at the contact, taken in shifted heights, which
  // leaves slopes unchanged.
  return {base_z + best, base_freq + a[0] + a[2] * best + a[3] * best * best, a[1], a[2] + 2 * a[3] * best, a[3]};
}

// ---- Timing -------------------------------------------------------------------------

common::Status ValidateSamplesTime(const std::vector<EddySample>& samples, double start, double end, int data_rate) {
  if (end - start < 0.1) return common::Fail(errors::NewCommandError("Tap detected too close to start of move"));
  if (samples.size() < 2) {
    return common::Fail(errors::NewCommandError("Unable to obtain probe_eddy_current sensor readings"));
  }
  // The window's edges join the list so that samples missing at either end count as a gap too.
  std::vector<double> times{start};
  for (const auto& s : samples) times.push_back(s.time);
  times.push_back(end);
  double tmax = -DBL_MAX, tmin = DBL_MAX;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double d = times[i] - times[i - 1];
    tmax = std::max(tmax, d);
    // The steps to and from the window's edges take no part in the smallest step.
    if (i != 1 && i != times.size() - 1) tmin = std::min(tmin, d);
  }
  // At 250 samples a second the cycle is 4 ms, so a step over 5 ms is a gap and one under 3 ms
  // means the samples come faster than the configured rate.
  const double cycle = 1.0 / data_rate;
  if (tmax > 1.25 * cycle) {
    return common::Fail(errors::NewCommandError("Eddy: Gaps in the data: %.3f > %.3f", tmax, 1.25 * cycle));
  }
  if (tmin < 0.75 * cycle) {
    return common::Fail(errors::NewCommandError("Eddy: CLKIN frequency too low: %.3f < %.3f", tmin, 0.75 * cycle));
  }
  return common::Ok();
}

// ---- The tap session ----------------------------------------------------------------

common::Result<std::shared_ptr<EddyTap>> EddyTap::New(const configfile::ConfigWrapper& config,
                                                      std::shared_ptr<ldc1612::LDC1612> sensor,
                                                      std::shared_ptr<EddyParameterHelper> params,
                                                      std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger) {
  std::shared_ptr<EddyTap> t(new EddyTap());
  t->printer_ = config.GetPrinter();
  t->sensor_ = std::move(sensor);
  t->params_ = std::move(params);
  t->trigger_ = std::move(trigger);
  t->z_min_position_ = TRY(probe::LookupMinimumZ(config));
  t->tap_z_offset_ = TRY(config.GetFloat("tap_z_offset", Default(0.0)));
  if (config.GetFileConfig().HasOption(config.GetName(), "tap_threshold")) {
    t->tap_threshold_ = TRY(config.GetFloat("tap_threshold", Above(0.0)));
  }
  configfile::Printer* printer = t->printer_;
  t->filter_design_ = std::make_shared<trigger_analog::DigitalFilter>(
      t->sensor_->DataRate(), [printer](std::string_view format, std::span<const common::FmtArg> args) {
        return printer->ConfigErrorArgs(format, args);
      });
  // The derivative makes the trigger react to how fast the frequency changes rather than to its
  // value. Both stages are added before GetSize is read for the board's filter.
  RETURN_IF_ERROR(t->filter_design_->AddLowpass(25, 4));
  t->filter_design_->AddDerivative();
  if (t->trigger_ && t->trigger_->GetMcu() != nullptr) {
    t->trigger_->SetupSosFilter(trigger_analog::MCUSosFilter::New(
        *t->trigger_->GetMcu(), t->trigger_->GetCommandQueue(), static_cast<int>(t->filter_design_->GetSize())));
  }
  return t;
}

common::Result<probe::HardwareProbeSessionPtr> EddyTap::StartProbeSession(gcode::GCodeCommand& gcmd) {
  const double threshold = TRY(gcmd.GetFloatDefault("TAP_THRESHOLD", tap_threshold_, {gcode::Above(0.)}));
  // Checked before the trigger is touched or the stream is joined, so a refused command leaves
  // both as they were.
  if (threshold == 0) return common::Fail(errors::NewCommandError("Tap not configured"));
  const probe::ProbeParams params = TRY(params_->GetProbeParams(&gcmd));
  if (auto filter = trigger_->GetSosFilter()) {
    filter->SetFilterDesign(filter_design_);
    filter->SetOffsetScale(0, 1000 * sensor_->FreqConv(), true);
  }
  trigger_->SetRawRange(0, 67108863);
  // The threshold is a slope in frequency per mm; times speed and divided by the data rate it
  // becomes a change per sample, rounded to the nearest whole number. Speed 5, threshold 1000 and
  // rate 250 give 20000. The factor 1000 must match the one in SetOffsetScale.
  const double value = std::trunc(0.5 + 1000 * params.ProbeSpeed * threshold / sensor_->DataRate());
  trigger_->SetTrigger("diff_peak_gt", value);
  current_tap_threshold_ = threshold;
  gather_ = TRY(EddyGatherSamples::New(printer_, LdcSource(sensor_)));
  return probe::HardwareProbeSessionPtr(shared_from_this());
}

common::Status EddyTap::RunProbe(gcode::GCodeCommand& gcmd) {
  auto toolhead = TRY(LookupEddyToolhead(*printer_));
  auto hobj = TRY(printer_->LookupObject("homing"));
  auto* homing = dynamic_cast<homing::PrinterHoming*>(hobj.get());
  if (homing == nullptr) return common::Fail(errors::NewConfigError("Internal error: homing object has wrong type"));
  std::vector<double> target = toolhead->GetPosition();
  if (target.size() < 3) target.resize(3, 0.0);
  target[2] = z_min_position_;
  const probe::ProbeParams params = TRY(params_->GetProbeParams(&gcmd));
  const double lift = TRY(gcmd.GetFloatDefault("SAMPLE_RETRACT_DIST", 4.0, {gcode::Above(0.)}));
  TRY(homing->ProbingMove(trigger_, target, params.ProbeSpeed, true));
  std::vector<double> pos = toolhead->GetPosition();
  if (pos.size() < 3) return common::Fail(errors::NewCommandError("Invalid toolhead position"));
  pos[2] += lift;
  // Read before the lift is queued, so it is the print time at which the lift begins.
  const double retract_start = toolhead->GetLastMoveTime();
  RETURN_IF_ERROR(toolhead->ManualMove({pos[0], pos[1], pos[2]}, params.LiftSpeed));
  if (!gather_) return common::Ok();
  // The window lasts 0.16 s, above the 0.1 s minimum. AnalyzePullback wants 0.35 mm of travel
  // inside it, so the lift has to average roughly 2.3 mm/s or more and SAMPLE_RETRACT_DIST must be
  // at least 0.35.
  const double start = retract_start - 0.01, end = retract_start + 0.15;
  // The gatherer keeps the request and this object keeps the gatherer, so a strong pointer here
  // would form an ownership cycle.
  std::weak_ptr<EddyTap> weak = shared_from_this();
  gather_->AddProbeRequest(
      [weak, start, end](const std::vector<EddySample>& samples) -> common::Result<ProbeResult> {
        auto self = weak.lock();
        if (!self) return common::Fail(errors::NewCommandError("probe_eddy_current sensor outage"));
        auto th = TRY(LookupEddyToolhead(*self->printer_));
        return self->AnalyzePullback(samples, start, end, [th](double t) { return th->PositionAt(t); });
      },
      start, end);
  return common::Ok();
}

common::Result<ProbeResult> EddyTap::AnalyzePullback(const std::vector<EddySample>& samples, double start, double end,
                                                     const PositionFn& positions) {
  // Cleared first, so a failure before the fit cannot leave the previous tap's data behind.
  last_tap_.reset();
  RETURN_IF_ERROR(ValidateSamplesTime(samples, start, end, sensor_ ? sensor_->DataRate() : ldc1612::kDataRate));
  reactor::Reactor* reactor = printer_->GetReactor();
  std::vector<TapSample> taps;
  std::vector<std::vector<double>> kept;
  taps.reserve(samples.size());
  for (const auto& s : samples) {
    std::vector<double> pos = TRY(positions(s.time));
    if (pos.size() < 3) pos.resize(3, 0.0);
    taps.push_back({s.freq, pos[2]});
    kept.push_back(std::move(pos));
  }
  // Lets other reactor work run before the fit, and again after it, because the computation would
  // otherwise hold the reactor in one stretch.
  if (reactor->InCallback()) reactor->Pause(reactor::kNow);
  // Samples are in time order during a lift, so the first is taken as the lowest and the last as
  // the highest.
  const double min_z = taps.front().z, max_z = taps.back().z;
  if (max_z - min_z < 0.35) {
    return common::Fail(TapError(common::Sprintf("insufficient lift (%.6f vs %.6f)", max_z - min_z, 0.35)));
  }
  TapBestFit fitter;
  const TapCoeffs c = fitter.FindBestFit(taps);
  const double z_contact = c[0], depress_slope = c[2], slope = c[3], slope2 = c[4];
  const double depress_dist = z_contact - min_z;
  // Stored as failed before the checks, so a rejected fit can still be inspected.
  last_tap_ = TapInfo{"fail", depress_dist, c};
  if (reactor->InCallback()) reactor->Pause(reactor::kNow);
  // While the bed is pressed the frequency barely changes with height, and in free air it falls.
  // Slopes of -200 and -1500 give a delta of 1300, which passes a threshold of 1000.
  const double delta = depress_slope - slope;
  if (current_tap_threshold_ > delta) {
    return common::Fail(
        TapError(common::Sprintf("insufficient slope delta (%.6f vs %.6f)", delta, current_tap_threshold_)));
  }
  if (slope >= 0 || slope2 < 0) {
    return common::Fail(TapError(common::Sprintf("invalid free air slope (s=%.6f s2=%.6f)", slope, slope2)));
  }
  if (depress_dist < 0.03 || depress_dist > 0.25) {
    return common::Fail(
        TapError(common::Sprintf("invalid depress distance (%.6f vs %.6f:%.6f)", depress_dist, 0.03, 0.25)));
  }
  last_tap_->status = "success";
  // Walks back from the end to the earliest sample of the closing run above the contact. With
  // heights 0, 0.05, 0.10, 0.15 and contact 0.07 it stops at 0.10.
  std::size_t trig = taps.size() - 1;
  while (trig > 0 && z_contact < taps[trig - 1].z) --trig;
  const auto& p = kept[trig];
  // The measured height is the fitted contact less tap_z_offset, while the last three values are
  // the tool head's position at the chosen sample.
  return ProbeResult(p[0], p[1], z_contact - tap_z_offset_, p[0], p[1], p[2]);
}

std::vector<homing::ProbeResultPtr> EddyTap::PullProbedResults() {
  if (!gather_) return {};
  auto results = gather_->PullProbed();
  // This signature has no way to return an error, so a failed analysis is raised instead.
  if (!results) RaiseAsCommandError(results.error());
  std::vector<homing::ProbeResultPtr> out;
  for (const auto& r : *results) out.push_back(probe::ResultValue(r));
  return out;
}

common::Status EddyTap::EndProbeSession() {
  // Finish has to precede the reset, as it is what makes the gatherer leave the stream at the next
  // batch. A repeated call does nothing.
  if (gather_) gather_->Finish();
  gather_.reset();
  return common::Ok();
}

}  // namespace zelto::extras::probe_eddy_current
