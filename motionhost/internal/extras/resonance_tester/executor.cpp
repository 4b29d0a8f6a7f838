// The executor: a test sequence becomes tool-head moves along the test axis, with the
// velocity and acceleration limits lifted and input shaping off while it runs.
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/input_shaper/input_shaper.h"
#include "motionhost/internal/extras/resonance_tester/resonance_tester.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::resonance_tester {

namespace {
// Forwards the narrow tool-head interface of the tests to the real ToolHead and shares its
// ownership, so the view stays valid for as long as the caller holds it.
class ToolheadView final : public ResonanceToolhead {
 public:
  explicit ToolheadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  common::Status Dwell(double delay) override { return th_->Dwell(delay); }
  std::vector<double> GetPosition() override { return th_->GetPosition(); }
  value::Value GetStatus(double eventtime) override { return th_->GetStatus(eventtime); }
  void LimitNextJunctionSpeed(double speed) override { th_->LimitNextJunctionSpeed(speed); }
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) override {
    return th_->ManualMove(coord, speed);
  }
  common::Status Move(const std::vector<double>& pos, double speed) override { return th_->Move(pos, speed); }
  // Only the acceleration is passed; the empty optionals stand for the limits this call does not
  // set.
  common::Status SetMaxAccel(double accel) override {
    RETURN_IF_ERROR(th_->SetMaxVelocities(std::nullopt, accel, std::nullopt, std::nullopt));
    return common::Ok();
  }
  void WaitMoves() override { th_->WaitMoves(); }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

// The same kind of adapter for input shaping: two switches, forwarded to the real InputShaper.
class ShaperView final : public ShapingSwitch {
 public:
  explicit ShaperView(std::shared_ptr<input_shaper::InputShaper> is) : is_(std::move(is)) {}
  common::Status DisableShaping() override { return is_->DisableShaping(); }
  common::Status EnableShaping() override { return is_->EnableShaping(); }

 private:
  std::shared_ptr<input_shaper::InputShaper> is_;
};

// A key that is absent or holds something other than a number counts as 0.
double NumberOr0(const value::Value& status, const char* key) {
  const value::Value* v = status.Find(key);
  return v != nullptr && v->IsNumber() ? v->AsNumber() : 0.;
}
}  // namespace

// An object that implements the interface itself is used directly; the real ToolHead is wrapped in
// a view. Any other type is an error.
common::Result<std::shared_ptr<ResonanceToolhead>> LookupToolhead(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("toolhead"));
  if (auto th = std::dynamic_pointer_cast<ResonanceToolhead>(obj)) return th;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<ResonanceToolhead>(std::make_shared<ToolheadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

// Null means that there is no input shaper to switch, and RunTest then leaves shaping out
// altogether.
std::shared_ptr<ShapingSwitch> LookupShapingSwitch(configfile::Printer& printer) {
  auto obj = printer.LookupObjectDefault("input_shaper", nullptr);
  if (auto s = std::dynamic_pointer_cast<ShapingSwitch>(obj)) return s;
  if (auto is = std::dynamic_pointer_cast<input_shaper::InputShaper>(obj)) return std::make_shared<ShaperView>(is);
  return nullptr;
}

common::Result<ResonanceTestExecutor> ResonanceTestExecutor::New(const configfile::ConfigWrapper& config) {
  ResonanceTestExecutor e;
  e.printer_ = config.GetPrinter();
  if (dynamic_cast<printer::Printer*>(e.printer_) == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  }
  auto gobj = TRY(e.printer_->LookupObject("gcode"));
  // A plain pointer into an object the printer holds, so the executor relies on the printer
  // keeping "gcode" alive.
  e.gcode_ = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (e.gcode_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  return e;
}

// Works out the peaks of the sequence, refuses a Z test that exceeds the Z limits, then lifts the
// limits, switches shaping off, runs the moves and restores both. Checks that can refuse the test
// without a cleanup come before the first change to the printer.
common::Status ResonanceTestExecutor::RunTest(const std::vector<TestStep>& test_seq, const TestAxis& axis,
                                              gcode::GCodeCommand& gcmd) {
  auto toolhead = TRY(LookupToolhead(*printer_));
  auto configfile = TRY(printer_->LookupObject("configfile"));
  const std::vector<double> tpos = toolhead->GetPosition();
  // RunMoves indexes three coordinates and copies the rest from the fourth on, so fewer than three
  // must not get through.
  if (tpos.size() < 3) return common::Fail(errors::NewCommandError("Invalid toolhead position"));

  const value::Value status = toolhead->GetStatus(printer_->GetReactor()->Monotonic());
  // Read before the limits are lifted, or the restore would write back the test's own values.
  const double old_max_velocity = NumberOr0(status, "max_velocity");
  const double old_max_accel = NumberOr0(status, "max_accel");
  const double old_min_cruise_ratio = NumberOr0(status, "minimum_cruise_ratio");

  // Step times are absolute, so a step lasts from the previous time to its own. Steps {0.1 s, 100}
  // and {0.3 s, -100} give speeds of 10 and then 10 - 100 * 0.2 = -10, a peak of 10 mm/s.
  double max_accel = 0., max_velocity = 0., v = 0., last_t = 0.;
  for (const TestStep& s : test_seq) {
    max_accel = std::max(max_accel, std::abs(s.accel));
    v += s.accel * (s.time - last_t);
    last_t = s.time;
    max_velocity = std::max(max_velocity, std::abs(v));
  }
  if (axis.HasZ()) {
    auto limits = LookupZLimits(configfile);
    if (!limits) return common::Fail(errors::NewCommandError("%s", limits.error().Message()));
    // Both complaints are collected, so the user sees the two limits to raise in one message.
    std::string text;
    if (max_velocity > limits->first) {
      text = common::Sprintf(
          "Insufficient maximum Z velocity for these test parameters, increase at least to %.f mm/s for the resonance "
          "test.",
          max_velocity + 0.5);
    }
    if (max_accel > limits->second) {
      if (!text.empty()) text += "\n";
      text += common::Sprintf(
          "Insufficient maximum Z acceleration for these test parameters, increase at least to %.f mm/s^2 for the "
          "resonance test.",
          max_accel + 0.5);
    }
    if (!text.empty()) return common::Fail(errors::NewCommandError("%s", text));
  }
  // %.f rounds to the nearest whole number, so adding 0.5 first keeps the printed limit from
  // falling below the peak: 15.2 becomes 15.7 and prints as 16.
  RETURN_IF_ERROR(gcode_->RunScriptFromCommand(common::Sprintf(
      "SET_VELOCITY_LIMIT VELOCITY=%.f ACCEL=%.f MINIMUM_CRUISE_RATIO=0", max_velocity + 0.5, max_accel + 0.5)));

  // From here on the printer runs at the test's limits: whatever happens, the limits
  // and input shaping are given back before the command ends.
  std::shared_ptr<ShapingSwitch> shaper;
  // Captures shaper by reference, so it sees the value set further down; while that is null, there
  // is nothing to enable. Shaping is enabled even if the limits could not be restored.
  auto restore = [&]() -> common::Status {
    common::Status st = gcode_->RunScriptFromCommand(
        common::Sprintf("SET_VELOCITY_LIMIT VELOCITY=%.3f ACCEL=%.3f MINIMUM_CRUISE_RATIO=%.3f", old_max_velocity,
                        old_max_accel, old_min_cruise_ratio));
    if (shaper) {
      auto enabled = shaper->EnableShaping();
      if (st && enabled) gcmd.RespondInfo("Re-enabled [input_shaper]");
      // The first error wins; a later one does not replace it.
      if (st && !enabled) st = enabled;
    }
    return st;
  };
  // The caller gets the error that ended the test. A failure of the restore itself goes to the
  // log, so it cannot hide the cause.
  auto fail = [&](common::Error err) -> common::Status {
    if (auto st = restore(); !st) logging::Warningf("Resonance test: restoring the printer failed: %s", st.error().Message());
    return common::Fail(std::move(err));
  };

  if (auto s = LookupShapingSwitch(*printer_)) {
    auto input_shaping = gcmd.GetIntDefault("INPUT_SHAPING", 0);
    if (!input_shaping) return fail(input_shaping.error());
    // Shaping goes off by default; a nonzero INPUT_SHAPING keeps it on, and then shaper stays null
    // and the restore does not touch it.
    if (*input_shaping == 0) {
      if (auto st = s->DisableShaping(); !st) {
        // Whatever part of it was disabled comes back with the restore.
        shaper = s;
        return fail(st.error());
      }
      shaper = s;
      gcmd.RespondInfo("Disabled [input_shaper] for resonance testing");
    }
  }
  if (auto st = RunMoves(test_seq, axis, gcmd, *toolhead, old_max_accel); !st) return fail(st.error());
  // After a good run, a failed restore still fails the command.
  return restore();
}

// Turns each step into one move, two moves or a dwell, carrying position, speed, time and
// frequency from step to step. Each step is computed from where the previous one ended.
common::Status ResonanceTestExecutor::RunMoves(const std::vector<TestStep>& test_seq, const TestAxis& axis,
                                               gcode::GCodeCommand& gcmd, ResonanceToolhead& toolhead,
                                               double old_max_accel) {
  const std::vector<double> tpos = toolhead.GetPosition();
  // Coordinates beyond x, y and z, such as the extruder's, keep their starting values in each
  // move.
  const std::vector<double> extra(tpos.begin() + 3, tpos.end());
  std::array<double, 3> p = {tpos[0], tpos[1], tpos[2]};
  auto position = [&](const std::array<double, 3>& at) {
    std::vector<double> out(at.begin(), at.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  // Reads p by reference, so distances count from the start of the current step. p may therefore
  // change only after the step's last move.
  auto along = [&](double d) {
    const auto off = axis.GetPoint(d);
    return std::array<double, 3>{p[0] + off[0], p[1] + off[1], p[2] + off[2]};
  };
  reactor::Reactor* reactor = printer_->GetReactor();
  double last_t = 0., last_v = 0., last_freq = 0.;
  for (const TestStep& step : test_seq) {
    const double t_seg = step.time - last_t;
    double v = 0., d = 0., speed_end = 0., half_inv_accel = 0.;
    // Steps without acceleration are handled apart because the other branch divides by it. At rest
    // they are a dwell, in motion a cruise at the last speed.
    if (std::abs(step.accel) < 0.000001) {
      if (std::abs(last_v) < 0.000001) {
        RETURN_IF_ERROR(toolhead.Dwell(t_seg));
        last_t = step.time;
        last_freq = step.freq;
        continue;
      }
      v = last_v;
      d = last_v * t_seg;
      speed_end = std::abs(last_v);
    } else {
      // The planner gets exactly the step's acceleration, so its ramp follows the sequence.
      RETURN_IF_ERROR(toolhead.SetMaxAccel(std::abs(step.accel)));
      v = last_v + step.accel * t_seg;
      // Speeds that should cancel can leave a rounding remainder, which would otherwise look like
      // motion and cause a run-out move at the end.
      if (std::abs(v) < 0.000001) v = 0.;
      speed_end = std::abs(v);
      half_inv_accel = 0.5 / step.accel;
      // From v² - v0² = 2ad: going from 0 to 10 mm/s at 100 mm/s² covers 100 * 0.005 = 0.5 mm.
      d = (v * v - last_v * last_v) * half_inv_accel;
    }
    // Has to come before the move it applies to: the step is entered at no more than the speed the
    // last one ended with.
    toolhead.LimitNextJunctionSpeed(std::abs(last_v));
    const std::array<double, 3> next = along(d);
    // A step that starts or ends at rest gives 0 and is no reversal. From 10 to -10 mm/s at -100
    // mm/s², the stop lies 0.5 mm ahead and the net distance is 0.
    if (v * last_v < 0.) {
      // The motion reverses inside the step: first to where it stops, then back.
      RETURN_IF_ERROR(toolhead.Move(position(along(-last_v * last_v * half_inv_accel)), std::abs(last_v)));
      RETURN_IF_ERROR(toolhead.Move(position(next), speed_end));
    } else {
      // Speeding up peaks at the end of the step and slowing down at its start, so the larger of
      // both is the move's speed.
      RETURN_IF_ERROR(toolhead.Move(position(next), std::max(speed_end, std::abs(last_v))));
    }
    // Reports once for each step that reaches a higher whole hertz: 5.2 to 5.9 is silent, 5.9 to
    // 6.1 reports. The short pause lets the reactor turn to other work.
    if (std::floor(step.freq) > std::floor(last_freq)) {
      gcmd.RespondInfo(common::Sprintf("Testing frequency %.0f Hz", step.freq));
      reactor->Pause(reactor->Monotonic() + 0.01);
    }
    p = next;
    last_t = step.time;
    last_v = v;
    last_freq = step.freq;
  }
  // An exact comparison is enough because tiny speeds were set to 0 above.
  if (last_v != 0.) {
    // Run on in the direction of travel and stop at the usual acceleration.
    RETURN_IF_ERROR(toolhead.SetMaxAccel(old_max_accel));
    // The stopping distance v² / 2a with the sign of v: at -10 mm/s and 3000 mm/s² it is about
    // -0.017 mm.
    RETURN_IF_ERROR(toolhead.Move(position(along(0.5 * last_v * std::abs(last_v) / old_max_accel)), std::abs(last_v)));
  }
  return common::Ok();
}

}  // namespace zelto::extras::resonance_tester
