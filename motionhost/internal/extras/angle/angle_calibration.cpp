// The calibration of an angle sensor against its stepper's full steps, and the
// relation of the sensor angle to the stepper position.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/adxl345/accel.h"
#include "motionhost/internal/extras/angle/angle.h"
#include "motionhost/internal/extras/force_move/force_move.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::extras::angle {

namespace {
// Adapter that presents a real MCU stepper through AngleStepper. Except for CommandedPosition the
// calls pass straight through, and Stepper() hands the wrapped object back to ForceMoveView, which
// needs the concrete type to move it.
class StepperView final : public AngleStepper {
 public:
  explicit StepperView(std::shared_ptr<stepper::MCUStepper> s) : s_(std::move(s)) {}
  std::string GetName() const override { return s_->GetName(); }
  double GetStepDist() const override { return s_->GetStepDist(); }
  std::int64_t GetMcuPosition() const override { return s_->GetMcuPosition(); }
  std::int64_t GetPastMcuPosition(double t) const override { return s_->GetPastMcuPosition(t); }
  // The argument is a double because position offsets carry fractions of a microstep. The
  // commanded position of count 0 is the intercept and the step distance the slope, so the
  // fraction survives the conversion.
  double CommandedPosition(double mcu_pos) const override {
    return mcu_pos * s_->GetStepDist() + s_->McuToCommandedPosition(0);
  }
  stepper::MCUStepper& Stepper() const { return *s_; }

 private:
  std::shared_ptr<stepper::MCUStepper> s_;
};

// Adapter that presents the force_move object through AngleForceMove. Steppers it looks up come
// back wrapped in StepperView.
class ForceMoveView final : public AngleForceMove {
 public:
  explicit ForceMoveView(std::shared_ptr<force_move::ForceMove> fm) : fm_(std::move(fm)) {}
  common::Result<std::shared_ptr<AngleStepper>> LookupStepper(const std::string& name) override {
    auto s = TRY(fm_->LookupStepper(name));
    return std::shared_ptr<AngleStepper>(std::make_shared<StepperView>(std::move(s)));
  }
  common::Status ManualMove(AngleStepper& stepper, double dist, double speed, double accel) override {
    // The wrapped stepper is reachable only through StepperView, so a handle of another
    // AngleStepper class ends in an error instead of a move.
    auto* view = dynamic_cast<StepperView*>(&stepper);
    if (view == nullptr) return common::Fail(errors::NewCommandError("Internal error: stepper has wrong type"));
    return fm_->ManualMove(view->Stepper(), dist, speed, accel);
  }

 private:
  std::shared_ptr<force_move::ForceMove> fm_;
};

// Folds a value into [-32768, 32767] modulo 65536, one sensor turn: 65535 becomes -1 and 0x8000
// becomes -32768. Used on a difference, it picks the shorter way round.
std::int64_t Signed16(std::int64_t v) {
  v &= 0xFFFF;
  return v & 0x8000 ? v - 0x10000 : v;
}

}  // namespace

common::Result<std::shared_ptr<AngleForceMove>> LookupForceMove(printer::Printer& printer) {
  auto obj = TRY(printer.LookupObject("force_move"));
  // An object that already implements AngleForceMove is used as it is; only the real ForceMove
  // gets the adapter.
  if (auto fm = std::dynamic_pointer_cast<AngleForceMove>(obj)) return fm;
  if (auto fm = std::dynamic_pointer_cast<force_move::ForceMove>(obj)) {
    return std::shared_ptr<AngleForceMove>(std::make_shared<ForceMoveView>(std::move(fm)));
  }
  return common::Fail(errors::NewConfigError("Internal error: force_move object has wrong type"));
}

// Returns microsteps and full steps per rotation as read from the configfile status. A missing
// section or key, or a value that is not a number, gives 0 rather than an error, so callers that
// divide or loop by these have to check for it.
std::pair<int, int> GetMicrosteps(printer::Printer& printer, const std::string& stepper_name) {
  auto status = printer.LookupAs<configfile::StatusProvider>("configfile");
  if (!status) return {0, 0};
  const value::Value st = status->GetStatus(0.);
  const value::Value* settings = st.Find("settings");
  const value::Value* section = settings != nullptr ? settings->Find(stepper_name) : nullptr;
  auto get = [&](const char* key) {
    const value::Value* v = section != nullptr ? section->Find(key) : nullptr;
    return v != nullptr && v->IsNumber() ? static_cast<int>(v->AsNumber()) : 0;
  };
  return {get("microsteps"), get("full_steps_per_rotation")};
}

common::Result<std::shared_ptr<AngleCalibration>> AngleCalibration::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<AngleCalibration> c(new AngleCalibration());
  c->printer_ = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (c->printer_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  c->name_ = config.GetName();
  c->stepper_name_ = TRY(config.Get("stepper", configfile::Default(value::Value(""))));
  // With no stepper there is nothing to calibrate against: no event handler and no command is
  // registered, and the table stays empty, which makes ApplyCalibration leave its samples alone.
  if (c->stepper_name_.empty()) return c;
  // The calibration steps through the stepper's full steps.
  RETURN_IF_ERROR(config.GetSection(c->stepper_name_).GetInt("microsteps", configfile::NoteValid(false)));
  if (config.GetFileConfig().HasOption(config.GetName(), "calibrate")) {
    const std::string text = TRY(config.Get("calibrate"));
    std::vector<double> angles;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      const std::string part(gcode::TrimSpace(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                              : comma - start)));
      // Empty parts are skipped, so "1.0, ,2.0" yields two angles. Only a part with text in it
      // that does not parse is an error.
      if (!part.empty()) {
        auto v = gcode::ParseFloatText(part);
        if (!v) {
          return common::Fail(
              errors::NewConfigError("Unable to parse option '%s' in section '%s'", "calibrate", config.GetName()));
        }
        angles.push_back(*v);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    RETURN_IF_ERROR(c->LoadCalibration(angles));
  }
  // The callbacks below hold a weak pointer, so registering them does not keep the calibration
  // alive, and each does nothing once it is gone.
  std::weak_ptr<AngleCalibration> weak = c;
  c->printer_->RegisterEventHandler(
      "stepper:sync_mcu_position", [weak](std::span<const value::Value> args) -> common::Result<value::Value> {
        auto self = weak.lock();
        if (!self || args.empty()) return value::Value();
        auto s = args[0].AsObject<stepper::MCUStepper>();
        // A resync of this stepper invalidates the offset between sensor angle and step count.
        // Clearing it makes the next ApplyCalibration derive a new one from its first sample.
        if (s && s->GetName() == self->stepper_name_) self->mcu_pos_offset_.reset();
        return value::Value();
      });
  c->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return value::Value();
    // Without the driver or the stepper the sensor still streams; only the position
    // offset and ANGLE_CALIBRATE need them.
    if (auto st = self->Connect(); !st) logging::Exceptionf("angle: %s", st.error().Message());
    return value::Value();
  });
  auto gobj = TRY(c->printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The command is told apart by the last word of the section name, so section "angle a" answers
  // to CHIP=a.
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "ANGLE_CALIBRATE", "CHIP", configfile::SectionLastWord(c->name_),
      [weak](gcode::GCodeCommand& gcmd) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdAngleCalibrate(gcmd) : common::Ok();
      },
      "Calibrate angle sensor to stepper motor"));
  return c;
}

// Takes the phase function from the first listed driver type that both exists for this stepper and
// yields one. The phase is stored before the stepper is looked up, so a failure in between leaves
// one set without the other; that is why the users of both test each.
common::Status AngleCalibration::Connect() {
  for (const char* type : {"tmc2130", "tmc2208", "tmc2209", "tmc2240", "tmc2660", "tmc5160"}) {
    auto obj = printer_->LookupObjectDefault(std::string(type) + " " + stepper_name_, nullptr);
    if (!obj || !PhaseOffsetOf) continue;
    if (auto fn = PhaseOffsetOf(obj)) {
      tmc_phase_ = std::move(*fn);
      break;
    }
  }
  if (!tmc_phase_) return common::Fail(errors::NewCommandError("Unable to find TMC driver for %s", stepper_name_));
  auto fm = TRY(LookupForceMove(*printer_));
  mcu_stepper_ = TRY(fm->LookupStepper(stepper_name_));
  return common::Ok();
}

// The driver phase at the stepper's present position, in 0 to phases-1: the step count plus the
// driver's offset, reduced by the number of phases.
common::Result<int> AngleCalibration::GetStepperPhase() const {
  std::pair<std::optional<int>, int> phase;
  if (tmc_phase_) phase = (*tmc_phase_)();
  if (!phase.first || !mcu_stepper_) {
    return common::Fail(errors::NewCommandError("Driver phase not known for %s", stepper_name_));
  }
  const int phases = phase.second;
  // Guards the modulo below against division by zero.
  if (phases == 0) return 0;
  const std::int64_t pos = mcu_stepper_->GetMcuPosition() + *phase.first;
  // % keeps the sign of a negative count, hence the second reduction: with 1024 phases, -3 gives
  // -3, then 1021.
  return static_cast<int>(((pos % phases) + phases) % phases);
}

// Finds the offset that turns an angle, expressed in microsteps, into an MCU step count that
// agrees with the driver phase. The sample must already be corrected by the table. If the driver
// phase or the stepper is unknown the offset stays unset, and a later batch tries again.
void AngleCalibration::CalcMcuPosOffset(const AngleSample& sample) {
  if (!tmc_phase_ || !mcu_stepper_) return;
  const auto [phase_offset, phases] = (*tmc_phase_)();
  if (!phase_offset || phases == 0) return;
  // The sample was taken in the past, so it is compared with the step count at its own time, not
  // the current one.
  const double mcu_pos = static_cast<double>(mcu_stepper_->GetPastMcuPosition(sample.Time));
  const auto [microsteps, full_steps] = GetMicrosteps(*printer_, stepper_name_);
  // Microsteps per sensor count. With 16 microsteps and 200 full steps this is 3200 / 65536, so an
  // angle of 4096 is 200 microsteps.
  const double k = static_cast<double>(microsteps * full_steps) / 65536.;
  const double angle_steps = k * static_cast<double>(sample.Angle);
  // How far the phase implied by the sensor is from the phase implied by the step count. Only the
  // remainder within one phase cycle matters, so the next lines fold it to the nearest equivalent,
  // positive or negative.
  const double x = angle_phase_offset_ * k + angle_steps - (mcu_pos + *phase_offset);
  double phase_diff = std::fmod(x, static_cast<double>(phases));
  if (phase_diff < 0) phase_diff += phases;
  if (phase_diff > static_cast<double>(phases / 2)) phase_diff -= phases;
  // Example with 64 phases, both phase offsets 0, 200 angle steps and count 1030: x is -830, which
  // folds to -62 and then 2. The offset is 1030 - (200 - 2) = 832, or 13 whole cycles, and places
  // the sensor at 1032, two microsteps from the step count.
  mcu_pos_offset_ = mcu_pos - (angle_steps - phase_diff);
}

// Corrects the samples in place and returns the commanded position that belongs to the offset. An
// empty result does not mean untouched samples: with a table loaded they are corrected even when
// the offset or the stepper is unknown.
std::optional<double> AngleCalibration::ApplyCalibration(std::vector<AngleSample>& samples) {
  if (calibration_.empty()) return std::nullopt;
  for (auto& s : samples) {
    const std::int64_t a = s.Angle;
    // The low 16 bits are the angle within the turn, also for negative values; their top six bits
    // select one of 64 buckets. The table needs 65 entries because bucket + 1 reaches 64.
    const std::size_t bucket = static_cast<std::size_t>((a & 0xFFFF) >> 10);
    // Interpolates between the two edges of the bucket, with 512 added to round. For angle 10752
    // with edges 10340 and 11264 the low ten bits are 512, so 924 * 512 + 512 shifted by 10 is 462
    // and the result is 10802.
    const std::int64_t c1 = calibration_[bucket], c2 = calibration_[bucket + 1];
    // >> of a negative value is floor division (arithmetic shift).
    const std::int64_t interp = c1 + (((c2 - c1) * (a & 0x3FF) + 512) >> 10);
    // The table knows one turn only, while the angle counts on over several. Adding just the
    // folded difference keeps the turns: for 70000 an interpolated 4464 differs by -65536, which
    // folds to 0.
    const std::int64_t corrected = a + Signed16(interp - a);
    s.Angle = calibration_reversed_ ? -corrected : corrected;
  }
  // This has to follow the loop, because the offset is computed from the corrected angle. It is
  // done once and then kept until a resync clears it.
  if (!mcu_pos_offset_ && !samples.empty()) CalcMcuPosOffset(samples.front());
  if (!mcu_pos_offset_ || !mcu_stepper_) return std::nullopt;
  return mcu_stepper_->CommandedPosition(*mcu_pos_offset_);
}

// Builds the 65-entry table from the sensor readings at consecutive full steps. The readings are
// put in rising order starting from the smallest, reading k is assigned the ideal angle k * 65536
// / n, and a least-squares fit finds the bucket edges that best map readings to ideal angles.
common::Status AngleCalibration::LoadCalibration(const std::vector<double>& input) {
  const std::size_t n = input.size();
  if (n < 2) return common::Fail(errors::NewConfigError("Angle calibration requires at least two angles"));
  std::vector<double> angles = input;
  const double nominal = 65536. / static_cast<double>(n);
  const std::size_t i0 = static_cast<std::size_t>(std::min_element(angles.begin(), angles.end()) - angles.begin());
  // A phase cycle spans four full steps, so the smallest reading's index modulo 4 tells where in
  // the cycle the corrected angle 0 lies. It must be taken before the list is reversed and
  // rotated, as both change the index.
  angle_phase_offset_ = static_cast<double>(i0 & 3) * nominal;
  // The direction is judged from the last two readings. In a steadily running list written by
  // CalibrationText the jump at the turn's end falls within the first four values or between last
  // and first, so it does not disturb a long list's last pair.
  calibration_reversed_ = angles[n - 2] > angles[n - 1];
  if (calibration_reversed_) std::reverse(angles.begin(), angles.end());
  // The smallest is searched again since the reversal may have moved it.
  const std::size_t first = static_cast<std::size_t>(std::min_element(angles.begin(), angles.end()) - angles.begin());
  std::rotate(angles.begin(), angles.begin() + static_cast<std::ptrdiff_t>(first), angles.end());
  std::vector<std::vector<double>> rows;
  std::vector<double> rhs;
  for (std::size_t k = 0; k < n; ++k) {
    const double v = angles[k];
    std::int64_t iv = static_cast<std::int64_t>(std::floor(v + 0.5)) % 65536;
    if (iv < 0) iv += 65536;
    const std::int64_t bucket = iv / 1024;
    // The position of the reading within its bucket gives one equation: (1 - f) * edge + f * next
    // edge = ideal angle. With 200 readings, a reading of 1536 at k = 5 has bucket 1 and f = 0.5,
    // so half of edge 1 plus half of edge 2 should be 1638.4.
    const double f = (v - 1024. * static_cast<double>(bucket)) / 1024.;
    std::vector<double> row(64, 0.);
    row[static_cast<std::size_t>(bucket)] = 1. - f;
    // Edge 64 is edge 0 one turn later, so it shares unknown 0 and the 65536 * f it adds is moved
    // to the right-hand side.
    row[static_cast<std::size_t>((bucket + 1) % 64)] = f;
    rows.push_back(std::move(row));
    // The closing entry is the first + 65536.
    rhs.push_back(static_cast<double>(k) * nominal - (bucket == 63 ? 65536. * f : 0.));
  }
  const std::vector<double> x = SolveLeastSquares(rows, rhs);
  calibration_.clear();
  for (double v : x) calibration_.push_back(static_cast<std::int64_t>(std::trunc(v + 0.5)));
  // Closes the turn, so that bucket 63 interpolates up to the start of the next one.
  calibration_.push_back(calibration_.front() + 65536);
  return common::Ok();
}

// Minimises the error of a * x = b by QR decomposition with modified Gram-Schmidt, then back
// substitution. The rows of a must be equally long and b must hold a value for each row. q and r
// are stored so that q[j] is column j of Q.
std::vector<double> SolveLeastSquares(const std::vector<std::vector<double>>& a, const std::vector<double>& b) {
  const std::size_t m = a.size();
  const std::size_t n = m ? a[0].size() : 0;
  if (m == 0 || n == 0) return {};
  std::vector<std::vector<double>> q(n, std::vector<double>(m, 0.));
  std::vector<std::vector<double>> r(n, std::vector<double>(n, 0.));
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<double> v(m);
    for (std::size_t i = 0; i < m; ++i) v[i] = a[i][j];
    // Removes the parts along the earlier directions one after another; each dot product uses the
    // already reduced v, which loses less precision than using the original column.
    for (std::size_t i = 0; i < j; ++i) {
      double dot = 0.;
      for (std::size_t k = 0; k < m; ++k) dot += q[i][k] * v[k];
      r[i][j] = dot;
      for (std::size_t k = 0; k < m; ++k) v[k] -= dot * q[i][k];
    }
    double norm = 0.;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    r[j][j] = norm;
    // A column that depends on earlier ones has almost no remainder. Its direction stays zero
    // instead of being divided by a tiny norm, and the back substitution leaves its unknown at 0.
    if (norm >= 1e-12) {
      for (std::size_t k = 0; k < m; ++k) q[j][k] = v[k] / norm;
    }
  }
  std::vector<double> c(n, 0.), x(n, 0.);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < m; ++k) c[i] += q[i][k] * b[k];
  }
  // Runs from the last unknown up, as each row needs the unknowns to its right. The condition
  // decrements an unsigned index after testing it, so the loop ends after 0 without wrapping.
  for (std::size_t ii = n; ii-- > 0;) {
    if (std::abs(r[ii][ii]) < 1e-12) continue;
    double s = c[ii];
    for (std::size_t j = ii + 1; j < n; ++j) s -= r[ii][j] * x[j];
    x[ii] = s / r[ii][ii];
  }
  return x;
}

// Returns the mean per step, the spread and the number of readings. Each reading is measured
// against its own step's mean, so the spread shows sensor noise and not the distance between
// steps: {10, 12} and {20, 20} give sqrt(2 / 4).
std::tuple<std::map<int, double>, double, int> CalcAngles(const AngleCalibration::StepAngles& angles) {
  std::map<int, double> means;
  double sum_sq = 0.;
  int total = 0;
  for (const auto& [step, list] : angles) {
    double sum = 0.;
    for (double v : list) sum += v;
    const double mean = list.empty() ? 0. : sum / static_cast<double>(list.size());
    means[step] = mean;
    for (double v : list) sum_sq += (v - mean) * (v - mean);
    total += static_cast<int>(list.size());
  }
  const double stddev = total < 1 ? 0. : std::sqrt(sum_sq / total);
  return {std::move(means), stddev, total};
}

// Formats the means for the calibrate option, starting near the turn's wrap but at an index
// divisible by four, because LoadCalibration derives the phase from the index modulo 4.
std::string CalibrationText(const std::vector<double>& means) {
  if (means.empty()) return "";
  std::vector<double> list;
  for (double m : means) {
    double v = std::fmod(m, 65535.);
    if (v < 0) v += 65535.;
    list.push_back(v);
  }
  // The value just after the wrap is the smallest in a rising list and the largest in a falling
  // one.
  const double target = means.size() > 1 && means[0] > means[1] ? *std::max_element(list.begin(), list.end())
                                                                 : *std::min_element(list.begin(), list.end());
  std::size_t first_phase = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == target) {
      first_phase = i;
      break;
    }
  }
  // Rounds down to a multiple of four: if the wrap is at index 9, the text starts with the value
  // at index 8.
  first_phase &= ~std::size_t{3};
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(first_phase), list.end());
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i % 8 == 0) text += "\n";
    text += common::Sprintf("%.1f", list[i]);
    if (i + 1 < list.size()) text += ",";
  }
  return text;
}

// Keys are window indexes. The windows must be sorted and must not overlap; a window without
// readings gets no key, which the caller uses to detect gaps.
std::map<int, std::vector<double>> CorrelateWindows(const std::vector<value::Value>& batches,
                                                    const std::vector<std::pair<double, double>>& windows) {
  // Each reading inside a step's window belongs to that step; readings come in time
  // order, so the windows are walked once.
  std::map<int, std::vector<double>> by_step;
  std::size_t w = 0;
  for (const auto& batch : batches) {
    const value::Value* data = batch.Find("data");
    if (data == nullptr || !data->IsList()) continue;
    for (const auto& entry : data->AsList()) {
      if (!entry.IsList() || entry.AsList().size() < 2 || !entry.AsList()[0].IsNumber() ||
          !entry.AsList()[1].IsNumber()) {
        continue;
      }
      const double time = entry.AsList()[0].AsNumber();
      while (w < windows.size() && time > windows[w].second) ++w;
      if (w < windows.size() && time >= windows[w].first) {
        by_step[static_cast<int>(w)].push_back(entry.AsList()[1].AsNumber());
      }
    }
  }
  return by_step;
}

// Visits every full step of one rotation forwards and then backwards, and returns the readings of
// both passes keyed by the same step index. The moves add up to zero, so a completed run ends
// where it began.
common::Result<std::pair<AngleCalibration::StepAngles, AngleCalibration::StepAngles>>
AngleCalibration::DoCalibrationMoves() {
  auto fm = TRY(LookupForceMove(*printer_));
  // The collection of batches; the client leaves with the next batch once it is done,
  // however this ends.
  struct Collection {
    std::vector<value::Value> batches;
    bool finished = false;
  };
  // Shared with the client callback, which may still be called after this function has returned.
  auto collection = std::make_shared<Collection>();
  struct Finish {
    std::shared_ptr<Collection> c;
    ~Finish() { c->finished = true; }
  } finish{collection};
  auto sensor = TRY(printer_->LookupObject(name_));
  auto* angle = dynamic_cast<Angle*>(sensor.get());
  if (angle == nullptr) return common::Fail(errors::NewConfigError("Internal error: angle object has wrong type"));
  RETURN_IF_ERROR(angle->AddClient([collection](const value::Value& msg) {
    if (collection->finished) return false;
    collection->batches.push_back(msg);
    return true;
  }));

  if (!tmc_phase_) return common::Fail(errors::NewCommandError("Driver phase not known for %s", stepper_name_));
  if (!mcu_stepper_) return common::Fail(errors::NewCommandError("Unable to find stepper %s", stepper_name_));
  const auto [microsteps, full_steps] = GetMicrosteps(*printer_, stepper_name_);
  if (full_steps <= 0 || microsteps <= 0) {
    return common::Fail(errors::NewCommandError("Unable to read the full steps of stepper %s", stepper_name_));
  }
  const double step = mcu_stepper_->GetStepDist();
  const double full_step = step * microsteps;
  const double rotation = full_step * full_steps;
  const int phase = TRY(GetStepperPhase());
  // The distance from phase zero; taking it off puts the visited positions on full steps.
  const double align = step * phase;
  const double speed = full_step / 0.01;
  auto move = [&](double dist) { return fm->ManualMove(*mcu_stepper_, dist, speed, 0.); };
  // In full steps from the aligned position, with 200 per rotation, these run to -200, 200, -200
  // and -101. The loop's first step then lands on -100, which is step 0, and the forward pass ends
  // on 99.
  for (double d : {-(rotation + align), 2. * rotation, -2. * rotation, 0.5 * rotation - full_step}) {
    RETURN_IF_ERROR(move(d));
  }
  auto toolhead = TRY(adxl345::LookupAccelToolhead(*printer_));
  double d = full_step;
  std::vector<std::pair<double, double>> windows;
  for (int i = 0; i < 2 * full_steps; ++i) {
    RETURN_IF_ERROR(move(d));
    // Readings count from 0.05 s after the move for 0.05 s. The dwell of 0.15 s leaves time to
    // settle before the window and another 0.05 s after it before the next move.
    const double t = toolhead->GetLastMoveTime() + 0.05;
    windows.emplace_back(t, t + 0.05);
    RETURN_IF_ERROR(toolhead->Dwell(0.15));
    if (i == full_steps - 1) {
      // Past the last step by half a turn and back, to visit them backwards.
      RETURN_IF_ERROR(move(0.5 * rotation));
      // Ends one full step beyond the last forward position, so the first backward step lands on
      // that position again and both passes share their positions.
      RETURN_IF_ERROR(move(d - 0.5 * rotation));
      d = -d;
    }
  }
  RETURN_IF_ERROR(move(0.5 * rotation + align));
  toolhead->WaitMoves();
  // Set only after the wait, so batches that arrive during it are still collected.
  collection->finished = true;

  auto by_step = CorrelateWindows(collection->batches, windows);
  if (by_step.size() != windows.size()) {
    return common::Fail(errors::NewCommandError("Failed calibration - incomplete sensor data"));
  }
  StepAngles forward, reverse;
  for (int i = 0; i < full_steps; ++i) {
    forward[i] = by_step[i];
    // The second half of the windows runs down: with 200 steps, window 200 is step 199 and window
    // 399 is step 0.
    reverse[full_steps - 1 - i] = by_step[full_steps + i];
  }
  return std::make_pair(std::move(forward), std::move(reverse));
}

// Measures with the table taken out, checks and merges both passes, then writes the means to the
// configuration. The table in use is not replaced by the result.
common::Status AngleCalibration::CmdAngleCalibrate(gcode::GCodeCommand& gcmd) {
  // The collected angles must be raw; the table in force comes back however it ends.
  std::vector<std::int64_t> kept = std::exchange(calibration_, {});
  auto moves = DoCalibrationMoves();
  // Restored before the error check, so a failed run also gets its table back.
  calibration_ = std::move(kept);
  if (!moves) return common::Fail(moves.error());
  const auto& [forward, reverse] = *moves;
  const int full_steps = GetMicrosteps(*printer_, stepper_name_).second;
  const auto [fmeans, fstd, fcount] = CalcAngles(forward);
  const auto [rmeans, rstd, rcount] = CalcAngles(reverse);
  // Two steps with exactly the same mean show that the reading did not follow the motor. Sorting
  // brings equal means together wherever they occurred.
  auto distinct = [](const std::map<int, double>& means) {
    std::vector<double> v;
    for (const auto& [k, m] : means) v.push_back(m);
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) == v.end();
  };
  if (!distinct(fmeans) || !distinct(rmeans)) {
    return common::Fail(errors::NewCommandError("Failed calibration - sensor not updating for each step"));
  }
  StepAngles merged;
  for (int i = 0; i < full_steps; ++i) {
    auto& list = merged[i];
    // Readings from both directions are pooled per step, so a lag that depends on direction tends
    // to average out.
    list = forward.at(i);
    list.insert(list.end(), reverse.at(i).begin(), reverse.at(i).end());
  }
  const auto [means, stddev, total] = CalcAngles(merged);
  gcmd.RespondInfo(
      common::Sprintf("angle: stddev=%.3f (%.3f forward / %.3f reverse) in %d queries", stddev, fstd, rstd, total));
  std::vector<double> list;
  // The map iterates by step number, which gives CalibrationText the means in motor order.
  for (const auto& [step, mean] : means) list.push_back(mean);
  const std::string text = CalibrationText(list);
  auto obj = TRY(printer_->LookupObject("configfile"));
  auto* config = dynamic_cast<configfile::PrinterConfig*>(obj.get());
  if (config == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
  }
  config->RemoveSection(name_);
  config->Set(name_, "calibrate", value::Value(text));
  return common::Ok();
}

}  // namespace zelto::extras::angle
