/*
 * Compensates an eddy current probe's frequency for temperature, using one quadratic curve of
 * frequency over temperature per probing height. A calibration runs StartCalibration, then
 * CollectSample at several temperatures, then FinishCalibration, which fits the curves and stores
 * them as text in the configuration; New parses that text on a later start. In use, AdjustFreq and
 * UnadjustFreq carry a frequency between the current temperature and cal_temp_ through CalcFreq.
 * The curves are kept from the lowest height to the highest, with frequencies falling strictly
 * along the list, and CalcFreq depends on that order.
 */
#include "motionhost/internal/extras/temperature_probe/drift.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/extras/ldc1612/ldc1612.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/probe_eddy_current/toolhead_view.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::temperature_probe {

namespace {

using configfile::Default;

std::string Trim(const std::string& s) { return std::string(gcode::TrimSpace(s)); }

// Keeps empty pieces, so "1,2,3," yields four and is refused by the count check in
// ParseDriftCalibration; an empty string yields one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

std::string Polynomial2d::String() const { return common::Sprintf("%f, %f, %f", a_, b_, c_); }

std::string Polynomial2d::Repr() const {
  std::string out = "y(x) =";
  const std::array<std::pair<double, const char*>, 3> terms{{{c_, "x^2"}, {b_, "x"}, {a_, ""}}};
  bool first = true;
  for (auto [coef, suffix] : terms) {
    // A coefficient that is whole after rounding to 8 places is replaced by that whole number:
    // 2.000000001 prints as 2.000000, and 0.000000001 becomes 0 and its term is left out.
    const double rounded = ldc1612::RoundHalfEven(coef, 8);
    if (rounded == std::trunc(rounded)) coef = std::trunc(rounded);
    if (std::fabs(coef) < 1e-10) continue;
    if (first) {
      out += common::Sprintf(" %.6f%s", coef, suffix);
      first = false;
    } else {
      // Later terms carry their sign as a separate operator, hence the absolute value; the first
      // term prints its own minus.
      out += common::Sprintf(" %s %.6f%s", coef > 0 ? "+" : "-", std::fabs(coef), suffix);
    }
  }
  return out;
}

std::optional<Polynomial2d> FitPolynomial2d(const std::vector<std::pair<double, double>>& points) {
  auto c = probe_eddy_current::FitQuadratic(points);
  if (!c) return std::nullopt;
  return Polynomial2d((*c)[0], (*c)[1], (*c)[2]);
}

common::Result<std::vector<Polynomial2d>> ParseDriftCalibration(const std::string& text) {
  std::vector<Polynomial2d> polys;
  for (const auto& raw : Split(text, '\n')) {
    const std::string line = Trim(raw);
    // FinishCalibration writes a newline before each polynomial, so the stored text starts with an
    // empty line that must not count as an error.
    if (line.empty()) continue;
    const auto pieces = Split(line, ',');
    if (pieces.size() != 3) return common::Fail(errors::NewConfigError("Invalid polynomial in drift calibration"));
    std::array<double, 3> c{};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string p = Trim(pieces[i]);
      auto v = configfile::ParseFloatText(p, false);
      if (!v) return common::Fail(errors::NewConfigError("Unable to parse option 'drift_calibration': '%s'", p));
      c[i] = *v;
    }
    polys.emplace_back(c[0], c[1], c[2]);
  }
  if (polys.empty()) return common::Fail(errors::NewConfigError("Invalid polynomial in drift calibration"));
  return polys;
}

// Checks at every whole degree, both ends included, that each curve lies strictly below the one
// before it, and returns a message for the first violation or nullopt. Limits are cut to whole
// numbers, so 20.7 to 60.2 tests 20 to 60.
std::optional<std::string> CheckCalibration(const std::vector<Polynomial2d>& polys, double start, double end,
                                            const std::string& name) {
  if (polys.empty()) return std::nullopt;
  for (int t = static_cast<int>(std::trunc(start)); t <= static_cast<int>(std::trunc(end)); ++t) {
    for (std::size_t k = 1; k < polys.size(); ++k) {
      // Written as a negated comparison so that a NaN from a curve also counts as a violation.
      if (!(polys[k](t) < polys[k - 1](t))) {
        return common::Sprintf("%s: invalid calibration detected, curve at index %d overlaps previous curve at temp %dC.",
                               name, static_cast<int>(k), t);
      }
    }
  }
  return std::nullopt;
}

common::Result<std::shared_ptr<EddyDriftCompensation>> EddyDriftCompensation::New(
    const configfile::ConfigWrapper& config, TemperatureFn temperature) {
  std::shared_ptr<EddyDriftCompensation> d(new EddyDriftCompensation());
  d->printer_ = config.GetPrinter();
  d->name_ = config.GetName();
  d->temperature_ = std::move(temperature);
  d->cal_temp_ = TRY(config.GetFloat("calibration_temp", Default(0.0)));
  d->max_valid_temp_ = TRY(config.GetFloat("max_validation_temp", Default(60.0)));
  d->dc_min_temp_ = TRY(config.GetFloat("drift_calibration_min_temp", Default(0.0)));
  if (config.GetFileConfig().HasOption(d->name_, "drift_calibration")) {
    const std::string text = TRY(config.Get("drift_calibration"));
    d->polys_ = TRY(ParseDriftCalibration(text));
    if (auto err = CheckCalibration(d->polys_, d->dc_min_temp_, d->max_valid_temp_, d->name_)) {
      return common::Fail(errors::NewConfigError("%s", *err));
    }
    d->SetMinFreq();
    std::string reprs;
    for (std::size_t i = 0; i < d->polys_.size(); ++i) reprs += (i ? "\n" : "") + d->polys_[i].Repr();
    logging::Infof("%s: loaded temperature drift calibration. Min Temp: %.2f, Min Freq: %.6f\n%s", d->name_,
                   d->dc_min_temp_, d->min_freq_, reprs);
    d->enabled_ = true;
    // The curves stay loaded although compensation is off, so SetEnabled can turn it on once
    // NoteZCalibrationFinish has supplied a temperature.
    if (d->cal_temp_ < 1e-6) {
      d->enabled_ = false;
      logging::Infof("%s: No temperature saved for eddy probe calibration, disabling temperature drift compensation.",
                     d->name_);
    }
  } else {
    logging::Infof("%s: No drift calibration configured, disabling temperature drift compensation", d->name_);
  }
  return d;
}

// Takes the lowest value of the last curve, the one for the greatest height, over 0 to 120 °C.
// Without curves the huge start value remains, and AdjustFreq and UnadjustFreq then return
// ordinary frequencies unchanged.
void EddyDriftCompensation::SetMinFreq() {
  min_freq_ = 999999999999.0;
  if (polys_.empty()) return;
  for (int t = 0; t <= 120; ++t) min_freq_ = std::min(min_freq_, polys_.back()(t));
}

void EddyDriftCompensation::LoadForTest(std::vector<Polynomial2d> polys, double cal_temp) {
  polys_ = std::move(polys);
  cal_temp_ = cal_temp;
  SetMinFreq();
  enabled_ = !polys_.empty();
}

// Finds the two curves that enclose freq at the origin temperature and keeps its relative position
// between them at the destination. With curves at 100 and 80 at the origin and 110 and 86 at the
// destination, 95 has weight 0.75 on the upper curve and becomes 0.75 · 110 + 0.25 · 86 = 104.
double EddyDriftCompensation::CalcFreq(double freq, double origin, double dest) const {
  for (std::size_t i = 0; i < polys_.size(); ++i) {
    const double v = polys_[i](origin);
    if (v > freq) continue;
    // Above the first curve there is no upper neighbour, so the distance to that curve is kept:
    // with the same numbers 103 becomes 113.
    if (i == 0) return freq - v + polys_[0](dest);
    const double prev = polys_[i - 1](origin);
    const double w = std::clamp((freq - v) / (prev - v), 0.0, 1.0);
    return w * polys_[i - 1](dest) + (1 - w) * polys_[i](dest);
  }
  // The frequency lies below every curve, so there is nothing to interpolate with and it is
  // returned unchanged.
  return freq;
}

// Maps a frequency measured at origin_temp, or at the current temperature if none is given, to the
// one expected at cal_temp_.
double EddyDriftCompensation::AdjustFreq(double freq, std::optional<double> origin_temp) {
  if (!enabled_ || freq < min_freq_) return freq;
  return CalcFreq(freq, origin_temp ? *origin_temp : GetTemperature(), cal_temp_);
}

// The opposite direction of AdjustFreq: between two curves the same temperatures undo it, so 104
// in the CalcFreq example goes back to 95.
double EddyDriftCompensation::UnadjustFreq(double freq, std::optional<double> dest_temp) {
  if (!enabled_ || freq < min_freq_) return freq;
  return CalcFreq(freq, cal_temp_, dest_temp ? *dest_temp : GetTemperature());
}

void EddyDriftCompensation::NoteZCalibrationFinish() {
  // Averages the temperature already in cal_temp_ with the present one, so 40 and 44 give 42. The
  // result applies at once to later conversions and is also handed to the configuration.
  cal_temp_ = (cal_temp_ + GetTemperature()) / 2.0;
  manual_probe::SetConfigValue(*printer_, name_, "calibration_temp", common::Sprintf("%.6f ", cal_temp_));
  auto gobj = printer_->LookupObject("gcode");
  if (!gobj) return;
  if (auto* g = dynamic_cast<gcode::GCodeDispatch*>(gobj->get())) {
    g->RespondInfo(common::Sprintf(
        "%s: Z Calibration Temperature set to %.2f. The SAVE_CONFIG command will update the printer config file "
        "and restart the printer.",
        name_, cal_temp_));
  }
}

common::Status EddyDriftCompensation::SetEnabled(gcode::GCodeCommand& gcmd) {
  const int enable = static_cast<int>(TRY(gcmd.GetInt("ENABLE")));
  // The checks come before enabled_ is written, so a refused request leaves the state as it was.
  // Disabling needs neither curves nor a temperature.
  if (enable != 0) {
    if (polys_.empty()) {
      return common::Fail(
          errors::NewCommandError("No drift calibration configured, cannot enable temperature drift compensation"));
    }
    if (cal_temp_ < 1e-6) {
      return common::Fail(errors::NewCommandError(
          "Z Calibration temperature not configured, cannot enable temperature drift compensation"));
    }
  }
  enabled_ = enable != 0;
  return common::Ok();
}

// Turns compensation off for the run and drops samples of an earlier one. FinishCalibration does
// not turn it on again.
void EddyDriftCompensation::StartCalibration() {
  enabled_ = false;
  calibration_samples_ = std::vector<std::vector<std::pair<double, double>>>(kDriftHeights);
}

void EddyDriftCompensation::ResetHeightSamples() {
  windows_.clear();
  last_window_dropped_ = false;
  height_temps_.fill(0);
  for (auto& s : height_samples_) s.clear();
}

// Sorts stream samples into the time windows that CollectSample queues. It relies on the windows
// being in time order, since only the front one is examined. The return value tells whether
// further messages are wanted; an empty queue before the run or between two heights still returns
// true.
bool EddyDriftCompensation::AddSensorMessage(const value::Value& msg) {
  if (windows_.empty()) return true;
  const double temp = GetTemperature();
  for (const auto& s : probe_eddy_current::MessageSamples(msg)) {
    // One message can span several windows, so all that ended before this sample are dropped in a
    // loop. Samples ahead of the front window's start are ignored below.
    while (!windows_.empty() && s.time > windows_.front().end) {
      const int dropped = windows_.front().idx;
      windows_.pop_front();
      if (dropped == kDriftHeights - 1) last_window_dropped_ = true;
      if (windows_.empty()) {
        // The last height's window is gone: the sampling is complete.
        return !last_window_dropped_;
      }
    }
    const Window& w = windows_.front();
    if (s.time >= w.start) {
      height_temps_[static_cast<std::size_t>(w.idx)] = temp;
      height_samples_[static_cast<std::size_t>(w.idx)].emplace_back(s.freq, s.z);
    }
  }
  return true;
}

// Measures all heights once at the present temperature, adds one averaged point per height to
// calibration_samples_ and returns the temperature used. It queues moves and windows first, then
// waits until the stream has passed the last window, and only then averages what AddSensorMessage
// gathered.
common::Result<double> EddyDriftCompensation::CollectSample(double probe_z, double tool_zero_z, double lift_speed,
                                                            double probe_speed) {
  if (!calibration_samples_) calibration_samples_ = std::vector<std::vector<std::pair<double, double>>>(kDriftHeights);
  ResetHeightSamples();
  auto toolhead = TRY(probe_eddy_current::LookupEddyToolhead(*printer_));
  const std::vector<double> pos = toolhead->GetPosition();
  // Swaps the section type and keeps the last part: "temperature_probe abc" gives
  // "probe_eddy_current abc". In a name without a space npos + 1 wraps to 0, so the whole name is
  // used.
  const std::string probe_name = "probe_eddy_current " + name_.substr(name_.find(' ') + 1);
  auto eddy = TRY(probe_eddy_current::LookupStreamOwner(*printer_, probe_name));
  std::weak_ptr<EddyDriftCompensation> weak = shared_from_this();
  RETURN_IF_ERROR(eddy->AddClient([weak](const value::Value& msg) {
    auto self = weak.lock();
    return self ? self->AddSensorMessage(msg) : false;
  }));
  auto move_z = [&](double z, double speed) {
    std::vector<std::optional<double>> coord(pos.begin(), pos.end());
    coord[2] = z;
    return toolhead->ManualMove(coord, speed);
  };
  double cur_z = tool_zero_z + 0.05;
  for (int i = 0; i < kDriftHeights; ++i) {
    if (i == 0) {
      RETURN_IF_ERROR(move_z(cur_z, probe_speed));
    } else {
      // Going 1.0 up and then down to 0.5 above the old height makes the approach downward each
      // time. The second height goes from 0.05 to 1.05 and then to 0.55.
      RETURN_IF_ERROR(move_z(cur_z + 1.0, lift_speed));
      cur_z += 0.5;
      RETURN_IF_ERROR(move_z(cur_z, probe_speed));
    }
    const double t = toolhead->GetLastMoveTime();
    // The window opens 0.05 s after the move ends and closes at 0.15 s, inside the 0.2 s dwell, so
    // its samples are taken at rest.
    AddWindow({i, t + 0.05, t + 0.15});
    RETURN_IF_ERROR(toolhead->Dwell(0.2));
  }
  toolhead->WaitMoves();
  // The stream must pass the last window; a stream that stops ends the wait with the
  // outage error instead of holding the G-code lock for ever.
  reactor::Reactor* reactor = printer_->GetReactor();
  const double deadline = reactor->Monotonic() + 5.0;
  while (WindowsPending() || !last_window_dropped_) {
    const double now = reactor->Monotonic();
    if (now > deadline) {
      windows_.clear();
      return common::Fail(errors::NewCommandError("probe_eddy_current sensor outage"));
    }
    reactor->Pause(now + 0.1);
  }
  double sum = 0;
  for (double t : height_temps_) sum += t;
  // All heights of a pass share this one mean temperature, which becomes the x value of their
  // points in the fit.
  const double sample_temp = sum / kDriftHeights;
  for (int i = 0; i < kDriftHeights; ++i) {
    const auto& hs = height_samples_[static_cast<std::size_t>(i)];
    if (hs.empty()) continue;
    double f = 0, z = 0;
    for (const auto& [fq, hz] : hs) {
      f += fq;
      z += hz;
    }
    f /= static_cast<double>(hs.size());
    z /= static_cast<double>(hs.size());
    logging::Infof("Probe Values at Temp %.2fC, Z %.4fmm: Avg Freq = %.6f, Avg Measured Z = %.6f", sample_temp,
                   0.5 * i + 0.05 + probe_z, f, z);
    (*calibration_samples_)[static_cast<std::size_t>(i)].emplace_back(sample_temp, f);
  }
  return sample_temp;
}

common::Status EddyDriftCompensation::FinishCalibration(bool success) {
  // An optional that was moved from still holds a value, so the reset is needed for CollectSample
  // to see it empty and allocate new lists. Doing it first discards the samples on failure too.
  auto samples = std::move(calibration_samples_);
  calibration_samples_.reset();
  if (!success) return common::Ok();
  // A quadratic has three unknowns, so every height needs at least three points.
  if (!samples || samples->size() < 3 ||
      std::any_of(samples->begin(), samples->end(), [](const auto& s) { return s.size() < 3; })) {
    return common::Fail(errors::NewCommandError("calibration error, not enough samples"));
  }
  const double start_temp = samples->front().front().first;
  const double end_temp = samples->back().front().first;
  std::vector<Polynomial2d> polys;
  for (std::size_t i = 0; i < samples->size(); ++i) {
    auto p = FitPolynomial2d((*samples)[i]);
    // Fewer than three distinct temperatures leave the fit undetermined.
    if (!p) return common::Fail(errors::NewCommandError("calibration error, not enough samples"));
    logging::Infof("Polynomial at Z=%.2f: %s", 0.05 + 0.5 * static_cast<double>(i), p->Repr());
    polys.push_back(*p);
  }
  if (auto err = CheckCalibration(polys, start_temp, std::max(max_valid_temp_, end_temp), name_)) {
    return common::Fail(errors::NewCommandError("%s", *err));
  }
  // The new curves go only to the configuration; polys_ keeps the old ones until the section is
  // loaded again, which is why the reply points to SAVE_CONFIG.
  std::string text;
  for (const auto& p : polys) text += "\n" + p.String();
  manual_probe::SetConfigValue(*printer_, name_, "drift_calibration", text);
  manual_probe::SetConfigValue(*printer_, name_, "drift_calibration_min_temp", common::Sprintf("%.6f", start_temp));
  auto gobj = TRY(printer_->LookupObject("gcode"));
  if (auto* g = dynamic_cast<gcode::GCodeDispatch*>(gobj.get())) {
    g->RespondInfo(common::Sprintf(
        "%s: generated %d 2D polynomials\nThe SAVE_CONFIG command will update the printer config file and restart "
        "the printer.",
        name_, static_cast<int>(polys.size())));
  }
  return common::Ok();
}

}  // namespace zelto::extras::temperature_probe
