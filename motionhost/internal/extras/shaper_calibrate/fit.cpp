// Shaper fitting: for every candidate kind, a scan of shaper frequencies scored by the
// vibration each shaper leaves and the smoothing it costs; one choice per kind, then
// the best over all kinds.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "motionhost/internal/extras/shaper_calibrate/shaper_calibrate.h"

namespace zelto::extras::shaper_calibrate {

// The order carries weight. FindBestShaper tries the kinds in this sequence, and a later kind
// replaces an earlier one only by beating it by a margin.
const std::vector<std::string>& AutotuneShapers() {
  static const std::vector<std::string> kShapers = {"zv", "mzv", "ei", "2hump_ei", "3hump_ei"};
  return kShapers;
}

const std::vector<double>& TestDampingRatios() {
  static const std::vector<double> kRatios = {0.075, 0.1, 0.15};
  return kRatios;
}

// Sums the decaying oscillations that the pulses start, as cosine and sine parts, and returns for
// each frequency the amplitude left at the last pulse relative to one undivided pulse. A single
// pulse gives 1, full cancellation gives 0. The damping ratio must stay below 1 for the square
// root, and T needs an entry for each A.
std::vector<double> EstimateShaper(const shaper_defs::Pulses& shaper, double damping_ratio,
                                   std::span<const double> freqs) {
  std::vector<double> out(freqs.size(), 0.);
  if (shaper.A.empty()) return out;
  double sum_a = 0.;
  for (double a : shaper.A) sum_a += a;
  const double t_last = shaper.T.back();
  const double df = std::sqrt(1. - damping_ratio * damping_ratio);
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    const double omega = 2. * std::numbers::pi * freqs[i];
    const double omega_d = omega * df;
    double c = 0., s = 0.;
    for (std::size_t j = 0; j < shaper.A.size(); ++j) {
      // Earlier pulses have had longer to die away by t_last, so they weigh less; the last pulse
      // keeps its full A.
      const double w = shaper.A[j] * std::exp(-damping_ratio * omega * (t_last - shaper.T[j]));
      c += w * std::cos(omega_d * shaper.T[j]);
      s += w * std::sin(omega_d * shaper.T[j]);
    }
    out[i] = std::sqrt(c * c + s * s) / sum_a;
  }
  return out;
}

// Returns the share of the spectrum's power above a noise floor that the shaper lets through,
// along with its response per bin. Bins are summed without their width, so they should be evenly
// spaced.
std::pair<double, std::vector<double>> EstimateRemainingVibrations(const shaper_defs::Pulses& shaper,
                                                                   double damping_ratio,
                                                                   std::span<const double> freq_bins,
                                                                   std::span<const double> psd) {
  std::vector<double> vals = EstimateShaper(shaper, damping_ratio, freq_bins);
  double max_psd = 0.;
  for (double v : psd) max_psd = std::max(max_psd, v);
  const double threshold = max_psd / 20.;
  double remaining = 0., all = 0.;
  const std::size_t n = std::min(vals.size(), psd.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The response is applied before the floor is taken off. With a peak of 100 the floor is 5: a
    // bin of 10 at response 0.4 becomes 4 and adds nothing here, yet adds 5 to the total below.
    remaining += std::max(vals[i] * psd[i] - threshold, 0.);
    all += std::max(psd[i] - threshold, 0.);
  }
  // A flat (all-zero) spectrum has no vibration above the threshold, so none remains:
  // the ratio is 0 rather than 0/0, and every candidate scores on smoothing alone.
  const double ratio = all > 0. ? remaining / all : 0.;
  return {ratio, std::move(vals)};
}

// Measures how far the pulses after the weighted mean time pull the path off, for a 90 degree
// corner and for a reversal, and returns the larger. Two equal pulses at 0 and 0.02 s with accel
// 5000 and scv 5 have dt = 0.01: the corner gives 1.414 * 0.3 / 2 = 0.212, the reversal 0.25 / 2 =
// 0.125, so the result is 0.212. The pulse sum must not be zero.
double GetShaperSmoothing(const shaper_defs::Pulses& shaper, double accel, double scv) {
  const double half_accel = 0.5 * accel;
  double sum_a = 0., weighted = 0.;
  for (std::size_t i = 0; i < shaper.A.size(); ++i) {
    sum_a += shaper.A[i];
    weighted += shaper.A[i] * shaper.T[i];
  }
  const double ts = weighted / sum_a;
  double offset_90 = 0., offset_180 = 0.;
  for (std::size_t i = 0; i < shaper.A.size(); ++i) {
    if (shaper.T[i] < ts) continue;
    const double dt = shaper.T[i] - ts;
    offset_90 += shaper.A[i] * (scv + half_accel * dt) * dt;
    offset_180 += half_accel * shaper.A[i] * dt * dt;
  }
  return std::max(std::numbers::sqrt2 * offset_90 / sum_a, offset_180 / sum_a);
}

// Finds the largest value that satisfies a predicate which holds up to some limit and fails beyond
// it. That limit must be finite, since the doubling below ends only when the predicate fails.
// Returns 0 when even 1e-9 fails.
double Bisect(const std::function<bool(double)>& predicate) {
  if (!predicate(1e-9)) return 0.;
  double left = 1., right = 1.;
  while (!predicate(left)) {
    // The last failing value becomes the upper bound. For a limit of 0.3, left goes 1, 0.5, 0.25
    // and right ends at 0.5.
    right = left;
    left /= 2.;
  }
  // The bounds are still equal only if 1 passed at once, so the limit lies higher. For 1234.5,
  // right doubles up to 2048 while left stays at 1.
  if (right == left) {
    while (predicate(right)) right *= 2.;
  }
  while (right - left > 1e-8) {
    const double middle = (left + right) / 2.;
    if (predicate(middle)) {
      left = middle;
    } else {
      right = middle;
    }
  }
  // The lower bound has passed the predicate, so callers get a value that satisfies it, at most
  // 1e-8 below the upper bound.
  return left;
}

// Ascending values with start included and stop left out: 40, 50, 1 gives 40 to 49. A zero or
// negative step gives an empty list. The step is added repeatedly, so rounding error builds up
// along the list.
std::vector<double> Arange(double start, double stop, double step) {
  std::vector<double> out;
  if (step == 0. || std::ceil((stop - start) / step) <= 0.) return out;
  for (double v = start; v < stop; v += step) out.push_back(v);
  return out;
}

// Linear interpolation that holds the end values outside the range of xp. xp must be ascending and
// fp at least as long; an empty xp gives zeros.
std::vector<double> Interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp) {
  std::vector<double> out(x.size(), 0.);
  if (xp.empty()) return out;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    if (v <= xp.front()) {
      out[i] = fp.front();
    } else if (v >= xp.back()) {
      out[i] = fp[xp.size() - 1];
    } else {
      // lo is the first point not below v. With xp {1, 2, 4} and fp {10, 20, 0}, v = 3 gives lo =
      // 2 and f = 0.5, hence 10. An exact hit takes fp[lo] directly.
      const std::size_t lo = static_cast<std::size_t>(std::lower_bound(xp.begin(), xp.end(), v) - xp.begin());
      if (lo > 0 && v < xp[lo]) {
        const double f = (v - xp[lo - 1]) / (xp[lo] - xp[lo - 1]);
        out[i] = fp[lo - 1] + f * (fp[lo] - fp[lo - 1]);
      } else {
        out[i] = fp[lo];
      }
    }
  }
  return out;
}

// Smoothing grows with acceleration, which gives Bisect its single crossing. The result is 0 when
// the corner velocity term alone already exceeds 0.12.
double ShaperCalibrate::FindShaperMaxAccel(const shaper_defs::Pulses& shaper, double scv) const {
  return Bisect([&](double accel) { return GetShaperSmoothing(shaper, accel, scv) <= 0.12; });
}

common::Result<shaper_defs::Pulses> ShaperCalibrate::InitShaper(const std::string& name, double freq,
                                                                double damping_ratio) const {
  const shaper_defs::ErrorFn error_fn = [this](const std::string& format, const std::string& arg) {
    return Errorf(format, arg);
  };
  // An initialization error is passed on by TRY with its own message; a successful call that
  // yields no pulses is reported as an unknown shaper.
  auto pulses = TRY(shaper_defs::InitShaper(name, freq, damping_ratio, error_fn));
  if (!pulses) return common::Fail(Errorf("Unknown shaper %s", name));
  return *pulses;
}

namespace {
// One data set's spectrum up to the fit's highest frequency.
struct Spectrum {
  // Filled in pairs with psd, so an index means the same frequency in both. Both stay empty if a
  // data set has no bin within the limit.
  std::vector<double> bins;
  std::vector<double> psd;
};

// What one kind's scan shares: its spectra, its grid and the damping ratios tried.
struct FitGrid {
  std::vector<Spectrum> spectra;
  // Shared by every result of the scan, so a result stays usable after its Fit is gone.
  std::shared_ptr<const std::vector<double>> grid;
  std::vector<double> test_ratios;
};

// The residual response of a shaper on the grid: the largest over the test damping
// ratios and the data sets.
std::vector<double> ResponseOnGrid(const shaper_defs::Pulses& pulses, const FitGrid& g) {
  std::vector<double> out(g.grid->size(), 0.);
  for (const auto& s : g.spectra) {
    // The maximum over the ratios is taken on the data set's own bins, before interpolation brings
    // data sets with different bins onto one grid.
    std::vector<double> vals(s.bins.size(), 0.);
    for (double ratio : g.test_ratios) {
      const std::vector<double> v = EstimateShaper(pulses, ratio, s.bins);
      for (std::size_t i = 0; i < vals.size(); ++i) vals[i] = std::max(vals[i], v[i]);
    }
    const std::vector<double> on_grid = Interp(*g.grid, s.bins, vals);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::max(out[i], on_grid[i]);
  }
  return out;
}
}  // namespace

// Entries of scan have empty Vals; only selected gets its response, which FindBestShaper relies on
// to see whether one must still be computed.
struct ShaperCalibrate::Fit {
  CalibrationResult selected;
  std::vector<CalibrationResult> scan;  // highest frequency first
  FitGrid grid;
};

common::Result<ShaperCalibrate::Fit> ShaperCalibrate::FitShaper(const std::string& shaper_name,
                                                                const CalibrationData& data, const FitOptions& opts,
                                                                double scv) const {
  Fit fit;
  fit.grid.test_ratios = opts.TestDampingRatios.empty() ? TestDampingRatios() : opts.TestDampingRatios;
  // This ratio shapes the pulses; test_ratios only judge them, so a shaper is also scored against
  // damping it was not built for.
  const double damping_ratio = opts.DampingRatio != 0. ? opts.DampingRatio : 0.1;

  const shaper_defs::InputShaperCfg* cfg = shaper_defs::GetShaperCfg(shaper_name);
  const double min_freq_cfg = cfg != nullptr ? cfg->MinFreq : 0.;
  std::vector<double> freqs;
  if (opts.ShaperFreqs) {
    const auto& [first, second, third] = *opts.ShaperFreqs;
    const double end = second != 0. ? second : 150.;
    double start = first != 0. ? first : min_freq_cfg;
    // Keeps at least one candidate for a positive step: a start of 60 with an end of 50 becomes
    // 49.9999999 and is tried alone.
    start = std::min(start, end - 1e-7);
    freqs = Arange(start, end, third != 0. ? third : 0.2);
  } else {
    freqs = Arange(std::min(min_freq_cfg, 149.9999999), 150., 0.2);
  }
  if (freqs.empty()) return common::Fail(Errorf("Empty shaper frequency range"));

  // The limit is raised to the highest candidate if needed, so the spectra and the grid are not
  // cut below the scanned frequencies.
  const double max_freq_value = std::max(opts.MaxFreq.value_or(200.), freqs.back());
  double min_freq = max_freq_value;
  for (const CalibrationData* ds : data.GetDatasets()) {
    if (!ds->FreqBins.empty()) min_freq = std::min(min_freq, ds->FreqBins.front());
    Spectrum s;
    for (std::size_t i = 0; i < ds->FreqBins.size() && i < ds->PSDSum.size(); ++i) {
      if (ds->FreqBins[i] > max_freq_value) continue;
      s.bins.push_back(ds->FreqBins[i]);
      s.psd.push_back(ds->PSDSum[i]);
    }
    fit.grid.spectra.push_back(std::move(s));
  }
  fit.grid.grid = std::make_shared<const std::vector<double>>(Arange(min_freq, max_freq_value, 0.2));

  std::optional<std::size_t> best;
  // Moves fit out, so it may only be used in a return. The argument can be an element of fit.scan
  // because it is copied before the move.
  auto finish = [&](const CalibrationResult& selected) -> Fit {
    fit.selected = selected;
    fit.selected.Vals = ResponseOnGrid(fit.selected.Pulses, fit.grid);
    return std::move(fit);
  };
  // Going down in frequency spreads the pulses and raises smoothing, so once MaxSmoothing is
  // passed the scan can stop.
  for (auto it = freqs.rbegin(); it != freqs.rend(); ++it) {
    const double freq = *it;
    shaper_defs::Pulses pulses = TRY(InitShaper(shaper_name, freq, damping_ratio));
    const double smoothing = GetShaperSmoothing(pulses, 5000., scv);
    // Requiring best lets the first candidate through whatever its smoothing, which also
    // guarantees a value for the dereference after the loop. This exit returns the least vibration
    // found so far and skips the score comparison.
    if (opts.MaxSmoothing && smoothing > *opts.MaxSmoothing && best) return finish(fit.scan[*best]);
    const double max_accel = FindShaperMaxAccel(pulses, scv);
    double vibrations = 0.;
    for (const auto& s : fit.grid.spectra) {
      for (double ratio : fit.grid.test_ratios) {
        vibrations = std::max(vibrations, EstimateRemainingVibrations(pulses, ratio, s.bins, s.psd).first);
      }
    }
    // The constant 0.01 keeps smoothing in play when no vibration remains. For vibrations of 0.04
    // the factor is 0.008 + 0.008 + 0.01 = 0.026.
    const double score = smoothing * (std::pow(vibrations, 1.5) + 0.2 * vibrations + 0.01);
    fit.scan.push_back(CalibrationResult{shaper_name, freq, fit.grid.grid, {}, vibrations, smoothing, score, max_accel,
                                         std::move(pulses)});
    // Ties keep the higher frequency, which was evaluated first.
    if (!best || fit.scan[*best].Vibrs > vibrations) best = fit.scan.size() - 1;
  }

  // A lower score wins among the results with about the least vibration, visiting
  // from the lowest frequency up.
  const CalibrationResult& b = fit.scan[*best];
  const CalibrationResult* selected = &b;
  for (auto it = fit.scan.rbegin(); it != fit.scan.rend(); ++it) {
    // With a least vibration of 0.02, results below 0.0225 qualify. If even that minimum exceeds
    // MaxVibrations, scores are not compared and the highest qualifying frequency stays.
    if (it->Vibrs < b.Vibrs * 1.1 + 0.0005 &&
        (it->Score < selected->Score || (opts.MaxVibrations && b.Vibrs > *opts.MaxVibrations))) {
      selected = &*it;
    }
  }
  return finish(*selected);
}

common::Result<BestShaper> ShaperCalibrate::FindBestShaper(const CalibrationData& data, const FitOptions& opts) const {
  const std::vector<std::string>& specs = opts.Shapers.empty() ? AutotuneShapers() : opts.Shapers;
  const double scv = opts.SCV != 0. ? opts.SCV : 5.;
  auto log = [&](const std::string& line) {
    if (opts.Logger) opts.Logger(line);
  };
  BestShaper out;
  // The index in out.all of the best so far; out.all.size() stands for the kind being
  // chosen now, which is appended at the end of its turn.
  std::optional<std::size_t> best;
  for (const std::string& spec : specs) {
    const shaper_defs::InputShaperCfg* cfg = shaper_defs::GetShaperCfg(spec);
    if (cfg == nullptr) {
      log(common::Sprintf("Unknown shaper %s", spec));
      continue;
    }
    // Tried out first so that a kind with bad parameters is logged and skipped; the same error
    // inside FitShaper would end the whole search.
    if (auto probe = InitShaper(spec, cfg->MinFreq, 0.1); !probe) {
      log(common::Sprintf("Cannot initialize shaper %s: %s", spec, probe.error().Message()));
      continue;
    }
    Fit fit = TRY(FitShaper(spec, data, opts, scv));
    CalibrationResult chosen = std::move(fit.selected);
    const std::size_t here = out.all.size();
    // The current kind is not in out.all until the end of its turn, so its index must be answered
    // with chosen.
    auto best_ref = [&]() -> const CalibrationResult& { return *best == here ? chosen : out.all[*best]; };
    if (!best) {
      best = here;
    } else {
      const CalibrationResult& b = best_ref();
      // An earlier kind survives near ties. Scores of 0.0060 against 0.0052 differ by a factor of
      // 1.15, so the new kind wins only if the old smoothing is also more than 1.1 times its own.
      if (b.Score > chosen.Score * 1.2 ||
          (b.Score > chosen.Score * 1.05 && b.Smoothing > chosen.Smoothing * 1.1) ||
          (opts.MaxVibrations && b.Vibrs > *opts.MaxVibrations && b.Vibrs > chosen.Vibrs)) {
        best = here;
      }
    }
    // A frequency of this kind that is better in both vibration and smoothing overrides the
    // scores. The reference is fetched anew each turn, so after a hit the next one must beat that
    // hit.
    for (auto it = fit.scan.rbegin(); it != fit.scan.rend(); ++it) {
      const CalibrationResult& b = best_ref();
      if (it->Vibrs < b.Vibrs && it->Smoothing < b.Smoothing) {
        chosen = *it;
        best = here;
      }
    }
    if (chosen.Vals.empty()) chosen.Vals = ResponseOnGrid(chosen.Pulses, fit.grid);
    log(common::Sprintf("Fitted shaper '%s' frequency = %.1f Hz (vibrations = %.1f%%, smoothing ~= %.3f)", chosen.Name,
                        chosen.Freq, chosen.Vibrs * 100., chosen.Smoothing));
    log(common::Sprintf("To avoid too much smoothing with '%s', suggested max_accel <= %.0f mm/sec^2", chosen.Name,
                        100. * std::round(chosen.MaxAccel / 100.)));
    out.all.push_back(std::move(chosen));
  }
  // No usable kind is not an error: the caller gets an empty best.
  if (!best) return out;
  // zv rings the longest of all; another kind with clearly less vibration wins over it.
  if (out.all[*best].Name == "zv") {
    for (std::size_t i = 0; i < out.all.size(); ++i) {
      // Scores play no part here, and the first match in list order is taken, not the one with the
      // least vibration. A zv at 0.12 yields to a kind at 0.10 but not to one at 0.11.
      if (out.all[i].Name != "zv" && out.all[*best].Vibrs > out.all[i].Vibrs * 1.1) {
        best = i;
        break;
      }
    }
  }
  out.best = out.all[*best];
  return out;
}

}  // namespace zelto::extras::shaper_calibrate
