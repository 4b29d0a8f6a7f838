/*
 * Adds an interpolated height to probe results and runs the wizard that measures the tables behind
 * it. New() reads the settings and registers the handlers, and the connect event supplies the
 * probe. The wizard is a chain of callbacks, not a loop: CmdCalibrate() plans the points,
 * MeasurePoint() probes one and opens a manual probe, and ManualProbeDone() stores the difference,
 * then starts the next point or FinalizeCalibration(). Between these steps the progress lives in
 * members such as `gcmd_`, `axis_`, `results_` and `current_point_`. The axis being calibrated has
 * an empty table meanwhile, so its old correction does not enter the new measurements.
 */
#include "motionhost/internal/extras/axis_twist_compensation/axis_twist_compensation.h"

#include <cmath>
#include <numeric>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::axis_twist_compensation {

namespace {

using configfile::Default;

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

// Looking for the option first keeps "absent" apart from any number; an error in reading a present
// option is passed on.
common::Result<std::optional<double>> OptionalFloat(const configfile::ConfigWrapper& config, const std::string& option) {
  if (!config.GetFileConfig().HasOption(config.GetName(), option)) return std::optional<double>();
  return std::optional<double>(TRY(config.GetFloat(option)));
}

// Absent and 0 both count as not set for the wizard.
bool Set(std::optional<double> v) { return v && *v != 0; }

// {-0.02, 0, 0.02} becomes "-0.020000, 0.000000, 0.020000", and an empty list becomes "". The
// saved text is thus rounded to six decimals, while the running session keeps the full values.
std::string FormatCompensations(const std::vector<double>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += common::Sprintf("%s%.6f", i == 0 ? "" : ", ", values[i]);
  return out;
}

}  // namespace

// With values 0.1, 0.3, -0.1 over 0 to 200 the spacing is 100, so c = 50 gives t = 0.5 in segment
// 0 and the result 0.2.
double InterpolatedZCompensation(double c, const std::vector<double>& values, std::optional<double> start,
                                 std::optional<double> end) {
  const std::size_t n = values.size();
  if (n == 0) return 0;
  if (n >= 2 && start && end) {
    const double spacing = (*end - *start) / static_cast<double>(n - 1);
    // Equal ends would divide by zero; they fall through to the first value.
    if (spacing != 0) {
      const double t = (c - *start) / spacing;
      const double floor_t = std::floor(t);
      // The segment is held within 0 to n - 2 so that `values[i + 1]` exists. The negated
      // comparison also sends a NaN to segment 0, where a cast of it would be undefined.
      const std::size_t i =
          !(floor_t > 0) ? 0 : static_cast<std::size_t>(std::min(floor_t, static_cast<double>(n - 2)));
      // Not limited to 0 to 1, which is what extends the end segments: in the example above c =
      // 300 gives t = 3, i = 1, f = 2 and so -0.3 + 2 * -0.1 = -0.5.
      const double f = t - static_cast<double>(i);
      return (1 - f) * values[i] + f * values[i + 1];
    }
  }
  return values[0];
}

common::Result<std::shared_ptr<AxisTwistCompensation>> AxisTwistCompensation::New(
    const configfile::ConfigWrapper& config) {
  std::shared_ptr<AxisTwistCompensation> a(new AxisTwistCompensation());
  a->printer_ = config.GetPrinter();
  a->configname_ = config.GetName();
  a->horizontal_move_z_ = TRY(config.GetFloat("horizontal_move_z", Default(5.0)));
  a->speed_ = TRY(config.GetFloat("speed", Default(50.0)));
  // One loop serves both axes through their letters: the X entry reads calibrate_start_x and
  // calibrate_end_x, but calibrate_y, the fixed coordinate of its line.
  for (AxisCompensation& axis : a->axes_) {
    auto option = [&](const char* format, char letter) { return common::Sprintf(format, std::string(1, letter)); };
    axis.calibrate_start = TRY(OptionalFloat(config, option("calibrate_start_%s", axis.letter)));
    axis.calibrate_end = TRY(OptionalFloat(config, option("calibrate_end_%s", axis.letter)));
    axis.calibrate_across = TRY(OptionalFloat(config, option("calibrate_%s", axis.across)));
    axis.compensations = TRY(config.GetFloatList(axis.list_option, Default(std::vector<double>{})));
    axis.start = TRY(OptionalFloat(config, option("compensation_start_%s", axis.letter)));
    axis.end = TRY(OptionalFloat(config, option("compensation_end_%s", axis.letter)));
  }
  // The "gcode" object must already be on the printer when this module loads.
  a->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(a->printer_->LookupObject("gcode")));
  if (!a->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handlers hold weak pointers. The module owns a share of the dispatcher, so a strong
  // pointer in the command handler would make a cycle and neither would be freed.
  std::weak_ptr<AxisTwistCompensation> weak = a;
  a->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
    return Done();
  });
  a->printer_->RegisterEventHandler("probe:update_results", [weak](std::span<const value::Value> args) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->HandleUpdateResults(args);
    return Done();
  });
  RETURN_IF_ERROR(a->gcode_->RegisterCommand(
      "AXIS_TWIST_COMPENSATION_CALIBRATE",
      [weak](gcode::GCodeCommand& g) {
        auto self = weak.lock();
        return self ? self->CmdCalibrate(g) : common::Ok();
      },
      {gcode::Desc("\n    Performs the x twist calibration wizard\n    Measure z probe offset at n points along the x "
                   "axis,\n    and calculate x twist compensation\n    ")}));
  return a;
}

// The probe is looked up on connect and not in New(), so its section may be loaded after this one.
common::Status AxisTwistCompensation::HandleConnect() {
  auto obj = printer_->LookupObjectDefault("probe", nullptr);
  if (!obj) return common::Fail(errors::NewConfigError("AXIS_TWIST_COMPENSATION requires [probe] to be defined"));
  probe_ = std::dynamic_pointer_cast<probe::Probe>(obj);
  if (!probe_) return common::Fail(errors::NewConfigError("Internal error: probe object has wrong type"));
  // Read without a command and set nowhere else, so parameters of the calibration command do not
  // change the speed of the wizard's Z moves.
  lift_speed_ = TRY(probe_->GetProbeParams(nullptr)).LiftSpeed;
  return common::Ok();
}

double AxisTwistCompensation::Offset(double x, double y) const {
  return InterpolatedZCompensation(x, axes_[0].compensations, axes_[0].start, axes_[0].end) +
         InterpolatedZCompensation(y, axes_[1].compensations, axes_[1].start, axes_[1].end);
}

void AxisTwistCompensation::HandleUpdateResults(std::span<const value::Value> args) {
  if (args.empty()) return;
  // An argument of another type is passed over without an error.
  auto update = args[0].AsObject<probe::UpdateResults>();
  if (!update) return;
  // `r` refers to the slot in the shared update, so the sender of the event finds the corrected
  // result there. The slot gets a new object; only BedZ differs from the old one.
  for (probe::ProbeResultPtr& r : update->results) {
    manual_probe::ProbeResult rec = probe::ConcreteResult(r);
    rec.BedZ += Offset(rec.TestX, rec.TestY);
    r = probe::ResultValue(rec);
  }
}

// A move with a Z runs at the lift speed, any other at the travel speed. MeasurePoint() never
// mixes the two.
common::Status AxisTwistCompensation::MoveTo(std::optional<double> x, std::optional<double> y, std::optional<double> z) {
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(TRY(printer_->LookupObject("toolhead"))));
  return toolhead->ManualMove({x, y, z}, z ? lift_speed_ : speed_);
}

common::Status AxisTwistCompensation::CmdCalibrate(gcode::GCodeCommand& gcmd) {
  // The wizard goes on long after this call has returned, so it keeps its own copy of the command
  // for its replies.
  gcmd_ = gcmd;
  if (!probe_) return common::Fail(errors::NewConfigError("AXIS_TWIST_COMPENSATION requires [probe] to be defined"));
  const std::array<double, 3> offsets = probe_->GetOffsets(&gcmd);
  const std::int64_t n = TRY(gcmd.GetIntDefault("SAMPLE_COUNT", 3));
  const std::string axis = gcmd.GetDefault("AXIS", "X");
  // With one sample the interval below would divide by zero, and a slope needs two points.
  if (n < 2) return common::Fail(errors::NewCommandError("SAMPLE_COUNT to probe must be at least 2"));
  if (axis != "X" && axis != "Y") {
    return common::Fail(errors::NewCommandError("AXIS_TWIST_COMPENSATION_CALIBRATE: Invalid axis."));
  }
  // A refusal above this line leaves both tables as they were.
  AxisCompensation& ax = axes_[axis == "X" ? 0 : 1];
  // The compensation of this axis is off from now on, also when the wizard fails.
  ax.compensations.clear();
  if (!Set(ax.calibrate_start) || !Set(ax.calibrate_end) || !Set(ax.calibrate_across)) {
    const std::string l(1, ax.letter), a(1, ax.across);
    return common::Fail(errors::NewCommandError(
        "AXIS_TWIST_COMPENSATION for %s axis requires\n                    calibrate_start_%s, calibrate_end_%s and "
        "calibrate_%s\n                    to be defined\n                    ",
        axis, l, l, a));
  }
  // Both ends are measured: 20 to 180 with 3 samples gives an interval of 80 and the points 20,
  // 100 and 180.
  const double interval = (*ax.calibrate_end - *ax.calibrate_start) / static_cast<double>(n - 1);
  std::vector<std::pair<double, double>> nozzle;
  for (std::int64_t k = 0; k < n; ++k) {
    const double along = *ax.calibrate_start + static_cast<double>(k) * interval;
    nozzle.emplace_back(ax.letter == 'x' ? std::make_pair(along, *ax.calibrate_across)
                                         : std::make_pair(*ax.calibrate_across, along));
  }
  axis_ = &ax;
  std::vector<std::pair<double, double>> probe_points;
  // Shifting by the probe's offset puts the probe over the very spot the nozzle touches later.
  // With offsets (10, -5) the nozzle point (20, 100) is probed from (10, 105).
  for (const auto& [x, y] : nozzle) probe_points.emplace_back(x - offsets[0], y - offsets[1]);
  RETURN_IF_ERROR(manual_probe::VerifyNoManualProbe(*printer_));
  results_.clear();
  current_point_ = 0;
  probe_points_ = std::move(probe_points);
  nozzle_points_ = std::move(nozzle);
  return MeasurePoint();
}

// Returns once the manual probe is open; the user's answer arrives later in ManualProbeDone().
common::Status AxisTwistCompensation::MeasurePoint() {
  gcmd_->RespondInfo(common::Sprintf("AXIS_TWIST_COMPENSATION_CALIBRATE: Probing point %d of %d", current_point_ + 1,
                                     probe_points_.size()));
  const auto [px, py] = probe_points_[current_point_];
  // Height first, then sideways, as two moves, so that nothing is dragged over the bed. The same
  // pair is repeated after probing, which may end lower.
  RETURN_IF_ERROR(MoveTo(std::nullopt, std::nullopt, horizontal_move_z_));
  RETURN_IF_ERROR(MoveTo(px, py, std::nullopt));
  // Kept in a member because the nozzle's height, its counterpart, comes in a later callback.
  current_measured_z_ = TRY(probe::RunSingleProbe(*probe_, *gcmd_)).BedZ;
  const auto [nx, ny] = nozzle_points_[current_point_];
  RETURN_IF_ERROR(MoveTo(std::nullopt, std::nullopt, horizontal_move_z_));
  RETURN_IF_ERROR(MoveTo(nx, ny, std::nullopt));
  std::weak_ptr<AxisTwistCompensation> weak = shared_from_this();
  auto session = manual_probe::NewManualProbeHelper(*printer_, *gcmd_, [weak](const std::optional<manual_probe::ProbeResult>& r) {
    if (auto self = weak.lock()) self->ManualProbeDone(r);
  });
  if (!session) return common::Fail(session.error());
  return common::Ok();
}

// No result means the user gave up: the differences so far are not used, and the axis stays
// without compensation.
void AxisTwistCompensation::ManualProbeDone(const std::optional<manual_probe::ProbeResult>& result) {
  if (!result) {
    gcmd_->RespondInfo("AXIS_TWIST_COMPENSATION_CALIBRATE: Probe cancelled, calibration aborted");
    return;
  }
  // Positive where the probe reads higher than the nozzle touches: 0.035 probed and 0.02 by hand
  // give 0.015.
  results_.push_back(current_measured_z_ - result->BedZ);
  if (current_point_ + 1 >= probe_points_.size()) {
    // The callback returns nothing, so an error from here on can only be logged.
    if (auto st = FinalizeCalibration(); !st) logging::Errorf("AXIS_TWIST_COMPENSATION finalize: %s", st.error().Message());
    return;
  }
  ++current_point_;
  // This opens the next manual probe from within the callback of the one before.
  if (auto st = MeasurePoint(); !st) logging::Errorf("AXIS_TWIST_COMPENSATION calibration: %s", st.error().Message());
}

common::Status AxisTwistCompensation::FinalizeCalibration() {
  // Not a division by zero: ManualProbeDone() has stored at least one difference before it calls
  // this.
  const double mean = std::accumulate(results_.begin(), results_.end(), 0.0) / static_cast<double>(results_.size());
  // The sign is turned because Offset() is added to the reading. Taking out the mean leaves only
  // the variation along the axis, and the constant part is merely reported: 0.015, -0.005, -0.025
  // with mean -0.005 become -0.02, 0, 0.02.
  for (double& r : results_) r = mean - r;
  auto config = std::dynamic_pointer_cast<configfile::PrinterConfig>(TRY(printer_->LookupObject("configfile")));
  if (!config) return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
  const std::string l(1, axis_->letter);
  // The list is saved together with its range, since its values mean nothing without the positions
  // they belong to.
  config->Set(configname_, axis_->list_option, value::Value(FormatCompensations(results_)));
  config->Set(configname_, "compensation_start_" + l, value::Value(*axis_->calibrate_start));
  config->Set(configname_, "compensation_end_" + l, value::Value(*axis_->calibrate_end));
  // The same values take effect at once, without waiting for a restart.
  axis_->compensations = results_;
  axis_->start = axis_->calibrate_start;
  axis_->end = axis_->calibrate_end;
  gcmd_->RespondInfo("AXIS_TWIST_COMPENSATION state has been saved for the current session.  The SAVE_CONFIG command "
                     "will update the printer config file and restart the printer.");
  gcmd_->RespondInfo(common::Sprintf("AXIS_TWIST_COMPENSATION_CALIBRATE: Calibration complete, offsets: %s, mean z_offset: %f",
                                     common::PyRepr(common::FmtArg(results_)), mean));
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(AxisTwistCompensation::New(config));
}

void Register() { printer::RegisterModule("axis_twist_compensation", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::axis_twist_compensation
