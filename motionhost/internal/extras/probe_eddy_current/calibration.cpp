/*
 * Reads, writes and applies the table that turns sensor frequencies into heights. Text becomes
 * pairs, Load sorts them into two parallel lists, and lookups interpolate linearly between
 * neighbouring entries. Measured frequencies pass through the drift compensation before the
 * lookup, and expected frequencies pass through its inverse afterwards.
 */
#include "motionhost/internal/extras/probe_eddy_current/calibration.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mathutil/mathutil.h"

namespace zelto::extras::probe_eddy_current {

namespace {

std::string Trim(const std::string& s) { return std::string(gcode::TrimSpace(s)); }

// The number of values not above `x` in an ascending list.
std::size_t UpperBound(const std::vector<double>& v, double x) {
  // Entries before `lo` are not above x, and entries from `hi` on are above it; the loop ends when
  // the two meet. For {1, 2, 2, 3} and x = 2 the answer is 3.
  std::size_t lo = 0, hi = v.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (x < v[mid]) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

common::Result<std::vector<CalibrationPair>> ParseCalibration(const std::string& text) {
  std::vector<CalibrationPair> pairs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Trimming removes the line feeds that FormatCalibration puts before some pairs. An empty
    // part, as after a trailing comma, has no colon and fails.
    const std::string trimmed = Trim(part);
    const std::size_t colon = trimmed.find(':');
    auto fail = [&] { return common::Fail(errors::NewConfigError("Unable to parse calibration '%s'", part)); };
    if (colon == std::string::npos) return fail();
    auto height = configfile::ParseFloatText(Trim(trimmed.substr(0, colon)), false);
    auto freq = configfile::ParseFloatText(Trim(trimmed.substr(colon + 1)), false);
    if (!height || !freq) return fail();
    pairs.push_back({*height, *freq});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pairs;
}

std::string FormatCalibration(const std::vector<CalibrationPair>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i % 3 == 0) out += "\n";
    out += common::Sprintf("%.6f:%.3f", pairs[i].height, pairs[i].freq);
    if (i + 1 < pairs.size()) out += ",";
  }
  return out;
}

common::Result<std::shared_ptr<EddyCalibration>> EddyCalibration::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<EddyCalibration> c(new EddyCalibration());
  c->printer_ = config.GetPrinter();
  const std::string text = TRY(config.Get("calibrate", configfile::Default("")));
  // An absent or empty option leaves the table empty instead of failing the load; VerifyCalibrated
  // reports it later.
  if (!text.empty()) c->Load(TRY(ParseCalibration(text)));
  return c;
}

std::shared_ptr<EddyCalibration> EddyCalibration::FromPairs(configfile::Printer* printer,
                                                            std::vector<CalibrationPair> pairs) {
  std::shared_ptr<EddyCalibration> c(new EddyCalibration());
  c->printer_ = printer;
  c->Load(std::move(pairs));
  return c;
}

void EddyCalibration::Load(std::vector<CalibrationPair> pairs) {
  // UpperBound needs ascending frequencies. The height breaks ties, so the order does not depend
  // on how the pairs were given.
  std::stable_sort(pairs.begin(), pairs.end(), [](const CalibrationPair& a, const CalibrationPair& b) {
    return a.freq < b.freq || (a.freq == b.freq && a.height < b.height);
  });
  freqs_.clear();
  heights_.clear();
  for (const auto& p : pairs) {
    freqs_.push_back(p.freq);
    heights_.push_back(p.height);
  }
}

common::Status EddyCalibration::VerifyCalibrated() const {
  if (freqs_.size() > 2) return common::Ok();
  return common::Fail(errors::NewCommandError("Must calibrate probe_eddy_current first"));
}

double EddyCalibration::FreqToHeight(double freq) const {
  const std::size_t n = freqs_.size();
  const std::size_t pos = UpperBound(freqs_, freq);
  // Past both checks, freqs_[pos - 1] <= freq < freqs_[pos], so the divisor below is above zero
  // even with duplicate frequencies. With 100:3 and 200:1 as frequency:height, 150 gives a slope
  // of -0.02 and a height of 2.
  if (pos >= n) return kTooClose;
  if (pos == 0) return kTooFar;
  const double slope = (heights_[pos] - heights_[pos - 1]) / (freqs_[pos] - freqs_[pos - 1]);
  return heights_[pos - 1] - slope * freqs_[pos - 1] + slope * freq;
}

common::Result<double> EddyCalibration::HeightToFreq(double height) const {
  // Reversing gives the ascending heights that the search needs, provided that height falls as
  // frequency rises. The lowest height is accepted, but the highest is refused, since no entry
  // lies above it.
  const std::vector<double> rz(heights_.rbegin(), heights_.rend());
  const std::vector<double> rf(freqs_.rbegin(), freqs_.rend());
  const std::size_t n = rz.size();
  const std::size_t pos = UpperBound(rz, height);
  if (pos == 0 || pos >= n) return common::Fail(errors::NewCommandError("Invalid probe_eddy_current height"));
  const double d = (rf[pos] - rf[pos - 1]) / (rz[pos] - rz[pos - 1]);
  const double f = rf[pos - 1] - d * rz[pos - 1] + d * height;
  return drift_->UnadjustFreq(f);
}

double EddyCalibration::CorrectedHeight(double freq, std::optional<double> temp) const {
  return FreqToHeight(drift_->AdjustFreq(freq, temp));
}

std::optional<std::array<double, 3>> FitQuadratic(const std::vector<std::pair<double, double>>& points) {
  mathutil::Matrix eqs, ans;
  for (const auto& [x, y] : points) {
    // One row per point for a + b·x + c·x²; the solution holds a, b and c in that order.
    eqs.push_back({1.0, x, x * x});
    ans.push_back({y});
  }
  const auto sol = mathutil::SolveLinearEquations(eqs, ans, false);
  if (sol.size() != 3) return std::nullopt;
  return std::array<double, 3>{sol[0][0], sol[1][0], sol[2][0]};
}

std::optional<std::pair<double, double>> SampleTimeFreq(const value::Value& sample) {
  if (!sample.IsList()) return std::nullopt;
  const auto& l = sample.AsList();
  if (l.size() < 2 || !l[0].IsNumber() || !l[1].IsNumber()) return std::nullopt;
  return std::make_pair(l[0].AsNumber(), l[1].AsNumber());
}

void EddyCalibration::ApplyCalibration(value::List& samples) {
  // Read once, so the whole batch is corrected for the same temperature.
  const double temp = drift_->GetTemperature();
  for (auto& sample : samples) {
    auto tf = SampleTimeFreq(sample);
    // A sample without a leading time and frequency stays as it is.
    if (!tf) continue;
    const double height = CorrectedHeight(tf->second, temp);
    // Six decimals, halves away from zero.
    const double rounded = std::round(height * 1e6) / 1e6;
    // The sample keeps its measured frequency, not the corrected one, and elements after the first
    // two give way to the height.
    sample = value::Value(value::List{value::Value(tf->first), value::Value(tf->second), value::Value(rounded)});
  }
}

}  // namespace zelto::extras::probe_eddy_current
