/*
 * Builds the height table of an eddy-current probe, finds its tap threshold and sends probing
 * commands to the session that fits METHOD. PrinterEddyProbe::New creates one calibration, sensor
 * and trigger and shares them among the descend, tap and scan objects and the two calibration
 * tools. A height calibration starts from a manual probe, steps the head upward, sorts the samples
 * into time windows, reduces them to statistics and stages the accepted pairs. Tap calibration
 * goes guess, refine, verify, where refine needs a successful last tap and verify needs the
 * threshold kept by refine. Results are staged as config values; the table in use is not altered
 * here.
 */
#include "motionhost/internal/extras/probe_eddy_current/eddy_probe.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/extras/probe_eddy_current/toolhead_view.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::probe_eddy_current {

namespace {

using configfile::Default;

// Takes a copy, since sorting would reorder the caller's data. The vector must hold at least one
// value, because an empty one would be indexed out of bounds; CalcFreqs skips empty lists before
// calling. An even count averages the middle two: {1, 3, 4, 10} gives 3.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2;
}

common::Result<gcode::GCodeDispatch*> LookupGcode(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("gcode"));
  auto* g = dynamic_cast<gcode::GCodeDispatch*>(obj.get());
  if (g == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  return g;
}

}  // namespace

// ---- Height calibration ----------------------------------------------------------------

std::map<double, FreqStats> CalcFreqs(const std::map<double, std::vector<double>>& meas) {
  std::map<double, FreqStats> out;
  for (const auto& [z, freqs] : meas) {
    if (freqs.empty()) continue;
    double sum = 0;
    for (double f : freqs) sum += f;
    const double mean = sum / static_cast<double>(freqs.size());
    std::vector<double> dev;
    dev.reserve(freqs.size());
    // Deviations are measured from the mean but reduced by their median, so one stray reading has
    // little weight. Readings 100, 100, 100 and 140 have mean 110 and deviations 10, 10, 10 and
    // 30, hence a figure of 10.
    for (double f : freqs) dev.push_back(std::fabs(f - mean));
    out[z] = {mean, Median(std::move(dev)), static_cast<int>(freqs.size())};
  }
  return out;
}

// Walks the heights upward and stops at the first step that fails, so the result is the unbroken
// run from the lowest height and nothing above a bad step is kept. Frequency has to fall strictly
// as height grows, which is what lets a frequency be turned back into a single height.
std::vector<CalPoint> ValidateCalibrationData(const std::map<double, FreqStats>& data,
                                              const std::function<void(const std::string&)>& respond) {
  std::vector<CalPoint> points;
  // The starting frequency lies far above a reading such as 3.5 MHz, so the lowest height passes
  // both checks and is charged almost no noise in mm: its difference is 36.5 MHz.
  double prev_freq = 40000000, prev_mad = 0, prev_pos = 0;
  double total_mm = 0, total_hz = 0;
  int queries = 0;
  for (const auto& [z, st] : data) {
    // An equal frequency says nothing about height (a coil out of range reads the same
    // at every step) and would make the step's noise 0/0.
    if (st.freq >= prev_freq) {
      respond(common::Sprintf("Frequency stops decreasing at step %.3f", z));
      break;
    }
    const double diff = prev_freq - st.freq;
    // The deviations of both heights are combined as the root of their squares. With 10 Hz at
    // each, combined is 14.1 and the frequency has to drop by at least 35.4 Hz to count as a real
    // step.
    const double combined = std::sqrt(prev_mad * prev_mad + st.mad * st.mad);
    if (2.5 * combined > diff) {
      respond(common::Sprintf("Frequency too noisy at step %.3f -> %.3f", prev_pos, z));
      respond(common::Sprintf("Frequency diff: %.3f, MAD_Hz: %.3f -> MAD_Hz: %.3f", diff, prev_mad, st.mad));
      break;
    }
    // The slope of this step converts noise from Hz to mm: a 0.04 mm step that drops 2000 Hz with
    // a deviation of 20 Hz gives 0.0004 mm. The first check has already ruled out a zero
    // difference.
    const double mad_mm = (z - prev_pos) * st.mad / diff;
    points.push_back({z, st.freq, st.mad, mad_mm});
    queries += st.count;
    total_mm += mad_mm;
    total_hz += st.mad;
    prev_pos = z;
    prev_freq = st.freq;
    prev_mad = st.mad;
  }
  if (points.empty()) return points;
  const double n = static_cast<double>(points.size());
  respond(common::Sprintf("probe_eddy_current: noise %.6fmm, MAD_Hz=%.3f in %d queries\n", total_mm / n,
                          total_hz / n, queries));
  double lo = points.front().freq, hi = points.front().freq;
  for (const auto& p : points) {
    lo = std::min(lo, p.freq);
    hi = std::max(hi, p.freq);
  }
  respond(common::Sprintf("Total frequency range: %.3f Hz\n", hi - lo));
  std::size_t next = 0;
  // The index carries over between marks and moves past the printed point, so a point is printed
  // for one mark at most. With points at 0.05, 0.09 and so on, the mark 0.5 picks 0.53. A short
  // table ends the loop at the first mark it does not reach.
  for (double mark : {0.25, 0.5, 1.0, 2.0, 3.0}) {
    while (next < points.size() && points[next].pos < mark) ++next;
    if (next >= points.size()) break;
    const auto& p = points[next++];
    respond(common::Sprintf("z: %.3f # noise %.6fmm, MAD_Hz=%.3f\n", p.pos, p.mad_mm, p.mad_hz));
  }
  return points;
}

// Both lists have to ascend in time, because a window once passed is not looked at again. Both
// edges of a window belong to it. A window without samples leaves no key, and windows with an
// equal z share one; DoCalibrationMoves notices either by comparing the counts.
std::map<double, std::vector<double>> SortIntoWindows(const std::vector<std::vector<EddySample>>& messages,
                                                      const std::vector<CalTime>& times) {
  std::map<double, std::vector<double>> out;
  std::size_t idx = 0;
  for (const auto& msg : messages) {
    for (const auto& s : msg) {
      while (idx < times.size() && times[idx].end < s.time) ++idx;
      if (idx >= times.size()) return out;
      if (s.time >= times[idx].start) out[times[idx].z].push_back(s.freq);
    }
  }
  return out;
}

common::Result<std::unique_ptr<EddyCalibrationTool>> EddyCalibrationTool::New(
    const configfile::ConfigWrapper& config, std::shared_ptr<EddyCalibration> calibration) {
  std::unique_ptr<EddyCalibrationTool> t(new EddyCalibrationTool());
  t->printer_ = config.GetPrinter();
  t->name_ = config.GetName();
  t->calibration_ = std::move(calibration);
  t->gcode_ = TRY(LookupGcode(*t->printer_));
  const std::string section = t->name_;
  // The chip is what follows the last space: "probe_eddy_current p" gives "p". A name without a
  // space is used whole, since rfind then returns npos and npos + 1 wraps to 0.
  const std::string chip = section.substr(section.rfind(' ') + 1);
  // The handlers capture this plain pointer, so the tool has to live as long as its commands can
  // be run. PrinterEddyProbe holds it in cal_tool_ for that reason.
  EddyCalibrationTool* raw = t.get();
  RETURN_IF_ERROR(t->gcode_->RegisterMuxCommand(
      "PROBE_EDDY_CURRENT_CALIBRATE", "CHIP", chip, [raw](gcode::GCodeCommand& g) { return raw->CmdCalibrate(g); },
      "Calibrate eddy current probe"));
  RETURN_IF_ERROR(t->gcode_->RegisterCommand(
      "Z_OFFSET_APPLY_PROBE", [raw](gcode::GCodeCommand& g) { return raw->CmdZOffsetApplyProbe(g); },
      {gcode::Desc("Adjust the probe's z_offset")}));
  return t;
}

void EddyCalibrationTool::SaveCalibration(std::vector<CalibrationPair> pairs) {
  gcode_->RespondInfo("The SAVE_CONFIG command will update the printer config file\nand restart the printer.");
  manual_probe::SetConfigValue(*printer_, name_, "calibrate", FormatCalibration(pairs));
}

common::Status EddyCalibrationTool::CmdCalibrate(gcode::GCodeCommand& gcmd) {
  probe_speed_ = TRY(gcmd.GetFloatDefault("PROBE_SPEED", 5.0, {gcode::Above(0.)}));
  EddyCalibrationTool* raw = this;
  // The calibration continues in this callback when the manual probe ends; without a result
  // nothing moves. The callback returns nothing, so a failure in PostManualProbe has to leave it
  // as a raised command error.
  auto session = TRY(manual_probe::ManualProbeSession::New(
      *printer_, gcmd, [raw](const std::optional<manual_probe::ProbeResult>& result) {
        if (!result) return;
        auto st = raw->PostManualProbe(*result);
        if (!st) RaiseAsCommandError(st.error());
      }));
  (void)session;
  return common::Ok();
}

// Measures at 101 heights, from the current position up to 4 mm above it in steps of 0.04 mm, and
// returns the frequencies keyed by kinematic Z. The caller must already have brought the coil over
// the point and the head to the lowest height.
common::Result<std::map<double, std::vector<double>>> EddyCalibrationTool::DoCalibrationMoves(double move_speed) {
  auto toolhead = TRY(LookupEddyToolhead(*printer_));
  auto eddy = TRY(LookupStreamOwner(*printer_, name_));
  // The subscription keeps every batch until the moves are done; the first batch after
  // that ends it.
  auto state = std::make_shared<std::pair<bool, std::vector<std::vector<EddySample>>>>();
  // The state is shared with the callback rather than kept on the stack, because the callback can
  // run once more after this function has returned. Returning false is what ends the subscription.
  RETURN_IF_ERROR(eddy->AddClient([state](const value::Value& msg) {
    if (state->first) return false;
    state->second.push_back(MessageSamples(msg));
    return true;
  }));
  auto finish = [&] { state->first = true; };
  RETURN_IF_ERROR(toolhead->Dwell(1.0));
  calibration_->NoteZCalibrationStart();
  const std::vector<double> start = toolhead->GetPosition();
  std::vector<CalTime> times;
  for (int i = 0; i <= 100; ++i) {
    const double h = i * 0.04;
    std::vector<std::optional<double>> above(start.begin(), start.end());
    // Each height is approached from 0.5 mm above it, so the last motion before a measurement is
    // downward at every step although the heights themselves climb.
    above[2] = start[2] + h + 0.5;
    std::vector<std::optional<double>> at(start.begin(), start.end());
    at[2] = start[2] + h;
    auto st = toolhead->ManualMove(above, move_speed);
    if (st) st = toolhead->ManualMove(at, move_speed);
    if (!st) {
      finish();
      return common::Fail(st.error());
    }
    // This is the time at which the move ends and the dwell begins. The window from t + 0.05 to t
    // + 0.15 lies inside the 0.2 s dwell with 0.05 s to spare on both sides, which keeps samples
    // taken in motion out.
    const double t = toolhead->GetLastMoveTime();
    RETURN_IF_ERROR(toolhead->Dwell(0.2));
    toolhead->FlushStepGeneration();
    // The window is keyed by the kinematic position, not by the commanded height. Steps are
    // flushed first so that the position read covers the move just made.
    const std::vector<double> kin = toolhead->KinematicPosition();
    times.push_back({t + 0.05, t + 0.15, kin.size() > 2 ? kin[2] : 0.0});
  }
  // The extra second gives the batch holding the last window time to arrive before finish closes
  // the collection. Without it the last heights could be missing, and one missing height fails the
  // whole calibration.
  RETURN_IF_ERROR(toolhead->Dwell(1.0));
  toolhead->WaitMoves();
  calibration_->NoteZCalibrationFinish();
  finish();
  auto meas = SortIntoWindows(state->second, times);
  if (meas.size() != times.size()) {
    return common::Fail(errors::NewCommandError("Failed calibration - incomplete sensor data"));
  }
  return meas;
}

// Takes the position where the nozzle met the bed, puts the coil over that same point, measures
// upward from there and stages the table. A failure on the way returns before SaveCalibration, so
// nothing is staged.
common::Status EddyCalibrationTool::PostManualProbe(const manual_probe::ProbeResult& kin_pos) {
  auto toolhead = TRY(LookupEddyToolhead(*printer_));
  const double bed_z = kin_pos.BedZ;
  // Rises before moving sideways, so that the nozzle does not drag over the bed.
  RETURN_IF_ERROR(toolhead->ManualMove({kin_pos.BedX, kin_pos.BedY, bed_z + 5}, probe_speed_));
  auto pobj = TRY(printer_->LookupObject("probe"));
  auto* prb = dynamic_cast<probe::Probe*>(pobj.get());
  if (prb == nullptr) return common::Fail(errors::NewConfigError("Internal error: probe object has wrong type"));
  const auto off = prb->GetOffsets(nullptr);
  // The head is shifted by the negative offset to bring the coil, not the nozzle, over the probed
  // point: with the point at X 100 and an x_offset of 20 the head goes to X 80.
  RETURN_IF_ERROR(toolhead->ManualMove({kin_pos.BedX - off[0], kin_pos.BedY - off[1], std::nullopt}, probe_speed_));
  RETURN_IF_ERROR(toolhead->ManualMove({std::nullopt, std::nullopt, bed_z + 0.05}, probe_speed_));
  const auto meas = TRY(DoCalibrationMoves(probe_speed_));
  std::map<double, FreqStats> rekeyed;
  // The measurements are keyed by machine Z, while the table needs heights above the bed. With
  // bed_z at -0.2 the lowest key, -0.15, becomes 0.05.
  for (const auto& [z, st] : CalcFreqs(meas)) rekeyed[z - bed_z] = st;
  const auto points = ValidateCalibrationData(rekeyed, [this](const std::string& m) { gcode_->RespondInfo(m); });
  // Nine points starting at 0.05 mm reach 0.37 mm, so this is the shortest table that is accepted.
  if (points.size() < 9) return common::Fail(errors::NewCommandError("Failed calibration - No usable data"));
  std::vector<CalibrationPair> pairs;
  for (const auto& p : points) pairs.push_back({p.pos, p.freq});
  SaveCalibration(std::move(pairs));
  return common::Ok();
}

// Folds a Z offset set at run time into the probe's stored values. Neither branch changes the
// values it reads, so repeating the command with the same offset stages the same result instead of
// applying it twice. A missing origin counts as no offset.
common::Status EddyCalibrationTool::CmdZOffsetApplyProbe(gcode::GCodeCommand& gcmd) {
  auto origin = manual_probe::HomingOriginZ(*printer_);
  const double offset = origin ? *origin : 0.0;
  if (offset == 0) {
    gcode_->RespondInfo("Nothing to do: Z Offset is 0");
    return common::Ok();
  }
  if (MethodOf(&gcmd) == "tap") {
    auto pobj = TRY(printer_->LookupObject(name_));
    auto eddy = std::dynamic_pointer_cast<PrinterEddyProbe>(pobj);
    if (!eddy) return common::Fail(errors::NewConfigError("Internal error: probe object has wrong type"));
    const double value = eddy->Tap().TapZOffset() - offset;
    gcode_->RespondInfo(common::Sprintf("%s: tap_z_offset: %.3f\n%s", name_, value, manual_probe::kSaveConfigNote));
    manual_probe::SetConfigValue(*printer_, name_, "tap_z_offset", common::Sprintf("%.3f", value));
    return common::Ok();
  }
  const auto [freqs, heights] = calibration_->GetCalibration();
  std::vector<CalibrationPair> pairs;
  for (std::size_t i = 0; i < freqs.size(); ++i) pairs.push_back({heights[i] - offset, freqs[i]});
  // The stored text lists heights in ascending order, as PostManualProbe produces them, so the
  // pairs are put in that order whatever order the table has. Equal heights are ordered by
  // frequency.
  std::stable_sort(pairs.begin(), pairs.end(), [](const CalibrationPair& a, const CalibrationPair& b) {
    return a.height < b.height || (a.height == b.height && a.freq < b.freq);
  });
  SaveCalibration(std::move(pairs));
  return common::Ok();
}

// ---- Tap threshold calibration ---------------------------------------------------------

std::optional<std::array<double, 3>> AnalyzeMainCalibration(const EddyCalibration& calibration) {
  const auto [freqs, heights] = calibration.GetCalibration();
  if (freqs.size() < 2) return std::nullopt;
  std::vector<std::pair<double, double>> pts;
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    if (heights[i] <= 0.75) pts.emplace_back(heights[i], freqs[i]);
  }
  return FitQuadratic(pts);
}

common::Result<std::unique_ptr<EddyTapCalibration>> EddyTapCalibration::New(
    const configfile::ConfigWrapper& config, std::shared_ptr<EddyCalibration> calibration,
    std::shared_ptr<EddyTap> tap) {
  std::unique_ptr<EddyTapCalibration> t(new EddyTapCalibration());
  t->printer_ = config.GetPrinter();
  t->name_ = config.GetName();
  t->calibration_ = std::move(calibration);
  // The tap object may be null; Report and the refine step test for it before use.
  t->eddy_tap_ = std::move(tap);
  t->gcode_ = TRY(LookupGcode(*t->printer_));
  EddyTapCalibration* raw = t.get();
  RETURN_IF_ERROR(t->gcode_->RegisterCommand(
      "PROBE_EDDY_CURRENT_TAP_CALIBRATE", [raw](gcode::GCodeCommand& g) { return raw->CmdTapCalibrate(g); },
      {gcode::Desc("Calibrate tap_threshold for 'tap' probing")}));
  return t;
}

common::Result<ProbeResult> EddyTapCalibration::TryTap(gcode::GCodeCommand& gcmd, double threshold, int samples) {
  // Works on a copy of the user's parameters with three of them replaced, so the others still
  // reach the probing session and the original command stays as it was.
  gcode::Params params = gcmd.GetCommandParameters();
  params["METHOD"] = "tap";
  // The threshold travels as text with three decimals, so the tap runs with the same rounded value
  // that verify stages later.
  params["TAP_THRESHOLD"] = common::Sprintf("%.3f", threshold);
  params["SAMPLES"] = std::to_string(samples);
  gcode::GCodeCommand tcmd = gcode_->CreateGcodeCommand(gcmd.GetCommand(), gcmd.GetCommandline(), params);
  gcode_->RespondInfo(
      common::Sprintf("Tap probing with TAP_THRESHOLD=%s SAMPLES=%s", params["TAP_THRESHOLD"], params["SAMPLES"]));
  auto pobj = TRY(printer_->LookupObject("probe"));
  auto* prb = dynamic_cast<probe::Probe*>(pobj.get());
  if (prb == nullptr) return common::Fail(errors::NewConfigError("Internal error: probe object has wrong type"));
  auto session = TRY(prb->StartProbeSession(tcmd));
  auto run = session->RunProbe(tcmd);
  // The session is closed after a failed run as well. The outcome of closing is dropped, so that
  // the caller sees the error of the run itself.
  if (!run) {
    (void)session->EndProbeSession();
    return common::Fail(run.error());
  }
  const auto results = session->PullProbedResults();
  RETURN_IF_ERROR(session->EndProbeSession());
  if (results.empty()) return common::Fail(errors::NewCommandError("Probe returned no results"));
  const ProbeResult first = probe::ConcreteResult(results.front());
  gcode_->RespondInfo(common::Sprintf("Tap probing reports z=%.6f", first.BedZ));
  return first;
}

std::string EddyTapCalibration::Report() const {
  std::vector<std::string> lines;
  if (auto fit = AnalyzeMainCalibration(*calibration_)) {
    lines.push_back(common::Sprintf("Calibration: f=%.3f s=%.3f q=%.3f", (*fit)[0], (*fit)[1], (*fit)[2]));
  } else {
    lines.push_back("Main calibration data not available.");
  }
  lines.push_back("");
  const std::optional<TapInfo> last = eddy_tap_ ? eddy_tap_->GetLastTapInfo() : std::nullopt;
  if (!last) {
    lines.push_back("Run tap probe for last tap analysis.");
  } else {
    // The coefficients are, in order, the contact height, the frequency there, the slope while
    // pressed, the slope just above contact and the curvature.
    const auto& c = last->coeffs;
    lines.push_back(common::Sprintf("Last tap: z=%.6f f=%.3f s=%.3f q=%.3f", c[0], c[1], c[3], c[4]));
    lines.push_back(common::Sprintf("  depress_dist=%.6f depress_slope=%.3f", last->depress_dist, c[2]));
    lines.push_back(common::Sprintf("  contact_slope_delta=%.3f", c[2] - c[3]));
    if (last->status != "success") {
      lines.push_back("");
      lines.push_back("Warning! Last tap did not succeed.");
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Without TAP it reports and moves nothing. The step names are compared as written, so an
// upper-case name ends in the last error.
common::Status EddyTapCalibration::CmdTapCalibrate(gcode::GCodeCommand& gcmd) {
  const auto step = gcmd.GetOptional("TAP");
  if (!step) {
    gcode_->RespondInfo(Report());
    return common::Ok();
  }
  if (*step == "guess") {
    // Forgets an earlier refinement before tapping, so a failure here leaves verify locked rather
    // than running on an old threshold.
    refine_threshold_.reset();
    auto fit = AnalyzeMainCalibration(*calibration_);
    if (!fit) return common::Fail(errors::NewCommandError("Must complete PROBE_EDDY_CURRENT_CALIBRATE first"));
    // The slope is negative where frequency falls with height, and the minus sign makes the
    // threshold positive: -20000 Hz/mm gives 2000.
    TRY(TryTap(gcmd, -0.1 * (*fit)[1], 1));
    return common::Ok();
  }
  if (*step == "refine") {
    refine_threshold_.reset();
    const std::optional<TapInfo> last = eddy_tap_ ? eddy_tap_->GetLastTapInfo() : std::nullopt;
    // The conditions are tested from left to right, so the last tap is dereferenced after it is
    // known to exist.
    if (!eddy_tap_ || !eddy_tap_->GetLastTapInfo() || last->status != "success") {
      return common::Fail(errors::NewCommandError("Must complete valid 'tap' probe first"));
    }
    // The threshold is a fifth of the change in slope at contact: -8000 while pressed and -20000
    // when free differ by 12000, which gives 2400. It is kept for verify after the tap with it has
    // succeeded.
    const double threshold = 0.2 * (last->coeffs[2] - last->coeffs[3]);
    TRY(TryTap(gcmd, threshold, 1));
    refine_threshold_ = threshold;
    return common::Ok();
  }
  if (*step == "verify") {
    if (!refine_threshold_) return common::Fail(errors::NewCommandError("Must complete valid 'refine' step first"));
    // The value is staged after the five-sample tap succeeds. A failure keeps the refined
    // threshold, so verify can be repeated.
    TRY(TryTap(gcmd, *refine_threshold_, 5));
    gcode_->RespondInfo(
        common::Sprintf("%s: tap_threshold: %.3f\n%s", name_, *refine_threshold_, manual_probe::kSaveConfigNote));
    manual_probe::SetConfigValue(*printer_, name_, "tap_threshold", common::Sprintf("%.3f", *refine_threshold_));
    return common::Ok();
  }
  return common::Fail(errors::NewCommandError("Please provide a valid TAP parameter"));
}

// ---- The probe ---------------------------------------------------------------------

common::Result<std::shared_ptr<PrinterEddyProbe>> PrinterEddyProbe::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterEddyProbe> p(new PrinterEddyProbe());
  p->printer_ = config.GetPrinter();
  p->calibration_ = TRY(EddyCalibration::New(config));
  p->cal_tool_ = TRY(EddyCalibrationTool::New(config, p->calibration_));
  const std::string sensor_type = TRY(config.GetChoice("sensor_type", {{"ldc1612", "ldc1612"}}));
  if (sensor_type != "ldc1612") {
    return common::Fail(errors::NewConfigError("Internal error: sensor '%s' is not available", sensor_type));
  }
  p->sensor_ = TRY(ldc1612::LDC1612::New(config, p->calibration_));
  p->trigger_ = TRY(trigger_analog::MCUTriggerAnalog::New(p->sensor_));
  // Callbacks handed to helpers capture weak pointers, here and for the two sessions below, so
  // they do not keep their target alive. Once the target is gone, this one does nothing and the
  // session callbacks return an error.
  std::weak_ptr<trigger_analog::MCUTriggerAnalog> trig = p->trigger_;
  probe::LookupZSteppers(config, [trig](const mcu::StepperPtr& s) {
    if (auto t = trig.lock()) t->AddStepper(s);
  });
  // The Z offset is fixed at 0, since the height table already measures from the bed.
  p->offsets_ = {TRY(config.GetFloat("x_offset", Default(0.0))), TRY(config.GetFloat("y_offset", Default(0.0))), 0};
  p->param_helper_ = std::make_shared<EddyParameterHelper>(TRY(probe::ProbeParameterHelper::New(config)));
  p->eddy_descend_ =
      TRY(EddyDescend::New(config, p->sensor_, p->calibration_, p->offsets_, p->param_helper_, p->trigger_));
  // The averaging sessions read the configured parameters; a scan's or a tap's come
  // from the command alone.
  auto generic = TRY(probe::ProbeParameterHelper::New(config));
  std::weak_ptr<EddyDescend> descend = p->eddy_descend_;
  p->descend_sess_ = probe::SampleAveragingHelper::New(
      config, generic, [descend](gcode::GCodeCommand& g) -> common::Result<probe::HardwareProbeSessionPtr> {
        auto d = descend.lock();
        if (!d) return common::Fail(errors::NewCommandError("probe_eddy_current is gone"));
        return d->StartProbeSession(g);
      });
  p->eddy_tap_ = TRY(EddyTap::New(config, p->sensor_, p->param_helper_, p->trigger_));
  std::weak_ptr<EddyTap> tap = p->eddy_tap_;
  p->tap_sess_ = probe::SampleAveragingHelper::New(
      config, generic, [tap](gcode::GCodeCommand& g) -> common::Result<probe::HardwareProbeSessionPtr> {
        auto t = tap.lock();
        if (!t) return common::Fail(errors::NewCommandError("probe_eddy_current is gone"));
        return t->StartProbeSession(g);
      });
  p->tap_cal_ = TRY(EddyTapCalibration::New(config, p->calibration_, p->eddy_tap_));
  p->eddy_scan_ = EddyScanningProbe::New(p->printer_, LdcSource(p->sensor_), p->calibration_, p->offsets_);
  // The helper gets a plain pointer to the probe that owns it, so it cannot outlive its target.
  p->cmd_helper_ = TRY(probe::ProbeCommandHelper::New(config, p.get(), nullptr, false, std::nullopt));
  // The probe is published last, when its members are all in place; an earlier failure leaves no
  // half-built "probe" for others to look up. The same object is also returned to the loader.
  RETURN_IF_ERROR(p->printer_->AddObject("probe", p));
  return p;
}

std::array<double, 3> PrinterEddyProbe::GetOffsets(gcode::GCodeCommand* gcmd) {
  // A tap measures at the nozzle itself, so the distance to the coil does not apply. Without a
  // command the configured offsets are returned, which is what the height calibration relies on.
  if (gcmd != nullptr && MethodOf(gcmd) == "tap") return {0, 0, 0};
  return offsets_;
}

// Both scan methods share one object, which is given the command as well. A method that matches
// none of the names falls through to the descend.
common::Result<probe::ProbeSessionPtr> PrinterEddyProbe::StartProbeSession(gcode::GCodeCommand& gcmd) {
  const std::string method = MethodOf(&gcmd);
  if (method == "scan" || method == "rapid_scan") return eddy_scan_->StartProbeSession(gcmd);
  if (method == "tap") return tap_sess_->StartProbeSession(gcmd);
  return descend_sess_->StartProbeSession(gcmd);
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  auto p = TRY(PrinterEddyProbe::New(config));
  return configfile::ObjectPtr(p);
}

void Register() {
  printer::RegisterModule("probe_eddy_current", printer::Module{nullptr, LoadConfigPrefix});
}

}  // namespace zelto::extras::probe_eddy_current
