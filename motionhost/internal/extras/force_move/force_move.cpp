/*
 * Moves a single stepper outside the normal kinematics, and lets a command overwrite the
 * toolhead's position. Steppers register themselves by name, which also creates their per-stepper
 * commands. STEPPER_BUZZ and FORCE_MOVE enable the motor and then go through ManualMove, which
 * lends the stepper a private move queue and a plain x-axis kinematics, generates the steps, and
 * gives the old ones back. The toolhead is reached through an interface, with an adapter around
 * the real one, and is looked up anew for each command.
 */
#include "motionhost/internal/extras/force_move/force_move.h"

#include <cctype>
#include <cmath>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::force_move {

namespace {

// What one stepper can be driven through: a forced move beyond this many steps, or
// faster than this step rate, is refused before its steps are generated, where it would
// overflow the step compressor and shut the printer down.
constexpr double kMaxForceMoveSteps = 10'000'000;
// Both limits count steps, so CmdForceMove scales them by the step distance: at 0.0025 mm per step
// they allow 25000 mm and 1250 mm/s.
constexpr double kMaxForceMoveStepRate = 500'000;

// Runs a call that reports failure by raising and turns the raised error into a Status, so command
// handlers can return it. Exceptions of other types pass through.
template <typename F>
common::Status Guard(F&& f) {
  try {
    f();
  } catch (const common::RaisedError& e) {
    return common::Fail(e.error());
  }
  return common::Ok();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Adapts the real toolhead to the interface used here, so that ForceMove also works with an object
// that implements the interface directly.
class ToolheadView final : public ToolheadInterface {
 public:
  explicit ToolheadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  common::Status Dwell(double delay) override {
    th_->Dwell(delay);
    return common::Ok();
  }
  void FlushStepGeneration() override { th_->FlushStepGeneration(); }
  std::shared_ptr<kinematics::Kinematics> GetKinematics() override { return th_->GetKinematics(); }
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }
  gcode::Coord GetPosition() override {
    const std::vector<double> pos = th_->GetPosition();
    gcode::Coord c;
    double* members[] = {&c.x, &c.y, &c.z, &c.e};
    for (std::size_t i = 0; i < 4 && i < pos.size(); ++i) *members[i] = pos[i];
    return c;
  }
  void SetPosition(const gcode::Coord& pos, std::string_view homing_axes) override {
    // Starts from the current position so that axes beyond the first four keep their values.
    std::vector<double> newpos = th_->GetPosition();
    if (newpos.size() < 4) newpos.resize(4, 0.);
    newpos[0] = pos.x;
    newpos[1] = pos.y;
    newpos[2] = pos.z;
    newpos[3] = pos.e;
    th_->SetPosition(newpos, homing_axes);
  }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

}  // namespace

// Splits a move into equal acceleration and deceleration phases around a cruise; the sign goes
// into axis_r and the rest uses the absolute distance. Distance 10 at speed 20 and accel 100 gives
// accel_t 0.2 and cruise_t (10 - 4) / 20 = 0.3, so 0.7 s in all. The speed must be above zero, as
// it is a divisor.
MoveTime CalcMoveTime(double dist, double speed, double accel) {
  MoveTime mt;
  mt.axis_r = dist < 0. ? -1. : 1.;
  dist = std::fabs(dist);
  // Zero acceleration means constant speed throughout. A zero distance also ends here, before the
  // peak speed could become zero and be divided by.
  if (accel == 0. || dist == 0.) {
    mt.accel_t = 0.;
    mt.cruise_t = dist / speed;
    mt.cruise_v = speed;
    return mt;
  }
  double max_cruise_v2 = dist * accel;
  // Too short to reach full speed: the peak drops to sqrt(dist * accel), leaving no cruise.
  // Distance 4 at accel 100 peaks at 20 even if 50 was asked for.
  if (max_cruise_v2 < speed * speed) speed = std::sqrt(max_cruise_v2);
  mt.accel_t = speed / accel;
  mt.cruise_t = (dist - speed * mt.accel_t) / speed;
  mt.cruise_v = speed;
  return mt;
}

std::string AxesFromString(std::string_view text) {
  std::string out;
  for (char axis : {'x', 'y', 'z'}) {
    if (text.find(axis) != std::string_view::npos) out.push_back(axis);
  }
  return out;
}

common::Result<std::shared_ptr<ForceMove>> ForceMove::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<ForceMove> fm(new ForceMove(printer));
  auto mq_obj = TRY(printer->LoadObject(config, "motion_queuing"));
  fm->motion_queuing_ = std::dynamic_pointer_cast<motion_queuing::MotionQueuing>(mq_obj);
  if (!fm->motion_queuing_) {
    return common::Fail(errors::NewConfigError("Internal error: motion_queuing object has wrong type: %T",
                                               stepper::GoTypeName(mq_obj.get())));
  }
  // This queue is private to forced moves. With the x-axis kinematics below, any stepper can be
  // driven as if it were a lone x axis.
  fm->trapq_ = fm->motion_queuing_->AllocateTrapq();
  fm->trapq_append_ = fm->motion_queuing_->LookupTrapqAppend();
  fm->stepper_kinematics_ = chelper::CartesianStepperAlloc('x');
  fm->enable_force_move_ = TRY(config.GetBoolean("enable_force_move", configfile::Default(false)));
  // FORCE_MOVE is not registered here but once per stepper in RegisterStepper, which relies on
  // this flag having been read already.
  if (fm->enable_force_move_) {
    auto gcode_obj = TRY(printer->LookupObject("gcode"));
    auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gcode_obj.get());
    if (gcode == nullptr) {
      return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
    }
    ForceMove* raw = fm.get();
    RETURN_IF_ERROR(gcode->RegisterCommand(
        "SET_KINEMATIC_POSITION", [raw](gcode::GCodeCommand& g) { return raw->CmdSetKinematicPosition(g); },
        {gcode::Desc("Force a low-level kinematic position")}));
  }
  return fm;
}

ForceMove::~ForceMove() { stepper_kinematics_.Free(); }

common::Status ForceMove::RegisterStepper(const configfile::ConfigWrapper&,
                                          const std::shared_ptr<stepper::MCUStepper>& stepper) {
  const std::string name = stepper->GetName();
  steppers_[name] = stepper;
  auto gcode_obj = TRY(printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gcode_obj.get());
  if (gcode == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  }
  // Registered under the stepper's name, so the dispatcher picks the handler by the STEPPER
  // parameter.
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "STEPPER_BUZZ", "STEPPER", name, [this](gcode::GCodeCommand& g) { return CmdStepperBuzz(g); },
      "Oscillate a given stepper to help id it"));
  if (enable_force_move_) {
    RETURN_IF_ERROR(gcode->RegisterMuxCommand(
        "FORCE_MOVE", "STEPPER", name, [this](gcode::GCodeCommand& g) { return CmdForceMove(g); },
        "Manually move a stepper; invalidates kinematics"));
  }
  return common::Ok();
}

common::Result<std::shared_ptr<stepper::MCUStepper>> ForceMove::LookupStepper(const std::string& name) const {
  auto it = steppers_.find(name);
  if (it == steppers_.end()) return common::Fail(errors::NewConfigError("Unknown stepper %s", name));
  return it->second;
}

std::string ForceMove::String() const {
  return common::Sprintf("ForceMove(steppers=%d)", static_cast<int>(steppers_.size()));
}

common::Result<std::shared_ptr<ToolheadInterface>> ForceMove::LookupToolhead() const {
  auto obj = TRY(printer_->LookupObject("toolhead"));
  // An object that already offers the interface is used as it is; only a plain ToolHead gets
  // wrapped.
  if (auto iface = std::dynamic_pointer_cast<ToolheadInterface>(obj)) return iface;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<ToolheadInterface>(std::make_shared<ToolheadView>(th));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

common::Result<stepper_enable::PrinterStepperEnable*> ForceMove::LookupStepperEnable() const {
  auto obj = TRY(printer_->LookupObject("stepper_enable"));
  auto* se = dynamic_cast<stepper_enable::PrinterStepperEnable*>(obj.get());
  if (se == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: stepper_enable object has wrong type"));
  }
  return se;
}

common::Status ForceMove::ManualMove(stepper::MCUStepper& stepper, double dist, double speed, double accel) {
  std::shared_ptr<ToolheadInterface> toolhead = TRY(LookupToolhead());
  // Steps still pending for earlier moves must be generated while the stepper is bound to its own
  // queue, hence before the swap.
  RETURN_IF_ERROR(Guard([&] { toolhead->FlushStepGeneration(); }));
  const chelper::StepperKinematics prev_sk = stepper.SetStepperKinematics(stepper_kinematics_);
  const chelper::Trapq prev_trapq = stepper.SetTrapq(trapq_);
  // The queued move starts at x = 0, so the stepper's position has to be 0 too, or its steps would
  // be computed from the wrong place.
  stepper.SetPosition(0., 0., 0.);
  // Whatever happens below, the stepper goes back to its own queue and kinematics.
  auto restore = [&] {
    stepper.SetTrapq(prev_trapq);
    stepper.SetStepperKinematics(prev_sk);
    motion_queuing_->WipeTrapq(trapq_);
  };
  const MoveTime mt = CalcMoveTime(dist, speed, accel);
  const double print_time = toolhead->GetLastMoveTime();
  // The move lies on x alone: axis_r, 1 or -1, is its direction, and the deceleration lasts as
  // long as the acceleration.
  trapq_append_(trapq_, print_time, mt.accel_t, mt.cruise_t, mt.accel_t, 0., 0., 0., mt.axis_r, 0., 0., 0.,
                mt.cruise_v, accel);
  const double end_time = print_time + mt.accel_t + mt.cruise_t + mt.accel_t;
  // Counted as stepping activity, so that the flush below generates this move's steps
  // before the stepper is bound back to its own queue.
  motion_queuing_->NoteMcuMovequeueActivity(end_time, true);
  // Advances the toolhead's time past the forced move, so later moves are not scheduled on top of
  // it.
  auto dwell = toolhead->Dwell(mt.accel_t + mt.cruise_t + mt.accel_t);
  if (!dwell) {
    restore();
    return dwell;
  }
  auto flushed = Guard([&] { toolhead->FlushStepGeneration(); });
  restore();
  return flushed;
}

common::Status ForceMove::CmdStepperBuzz(gcode::GCodeCommand& gcmd) {
  auto stepper = TRY(LookupStepper(TRY(gcmd.Get("STEPPER"))));
  logging::Infof("Stepper buzz %s", stepper->GetName());
  auto* se = TRY(LookupStepperEnable());
  const bool did_enable = TRY(se->SetMotorsEnable({stepper->GetName()}, true));
  double dist = 1., speed = 4.;
  if (stepper->UnitsInRadians()) {
    dist = BuzzRadiansDistance;
    speed = BuzzRadiansVelocity;
  }
  std::shared_ptr<ToolheadInterface> toolhead = TRY(LookupToolhead());
  // Each round takes one second: 0.25 s out, a 0.05 s pause, 0.25 s back and a 0.45 s pause. The
  // radian values keep the same 0.25 s. Every round ends where it began.
  for (int i = 0; i < 10; ++i) {
    RETURN_IF_ERROR(ManualMove(*stepper, dist, speed));
    RETURN_IF_ERROR(toolhead->Dwell(.050));
    RETURN_IF_ERROR(ManualMove(*stepper, -dist, speed));
    RETURN_IF_ERROR(toolhead->Dwell(.450));
  }
  // A motor that was already on before the buzz stays on.
  if (did_enable) TRY(se->SetMotorsEnable({stepper->GetName()}, false));
  return common::Ok();
}

common::Status ForceMove::CmdForceMove(gcode::GCodeCommand& gcmd) {
  auto stepper = TRY(LookupStepper(TRY(gcmd.Get("STEPPER"))));
  const double step = stepper->GetStepDist();
  const double most = kMaxForceMoveSteps * step, fastest = kMaxForceMoveStepRate * step;
  const double distance = TRY(gcmd.GetFloatOpts("DISTANCE", 0., false, {gcode::Min(-most), gcode::Max(most)}));
  const double speed = TRY(gcmd.GetFloatOpts("VELOCITY", 0., false, {gcode::Above(0.), gcode::Max(fastest)}));
  const double accel = TRY(gcmd.GetFloatDefault("ACCEL", 0., {gcode::Min(0.)}));
  logging::Infof("FORCE_MOVE %s distance=%.3f velocity=%.3f accel=%.3f", stepper->GetName(), distance, speed,
                 accel);
  auto* se = TRY(LookupStepperEnable());
  // Unlike the buzz, this leaves the motor enabled afterwards.
  TRY(se->SetMotorsEnable({stepper->GetName()}, true));
  return ManualMove(*stepper, distance, speed, accel);
}

common::Status ForceMove::CmdSetKinematicPosition(gcode::GCodeCommand& gcmd) {
  std::shared_ptr<ToolheadInterface> toolhead = TRY(LookupToolhead());
  toolhead->GetLastMoveTime();
  const gcode::Coord curpos = toolhead->GetPosition();
  const double x = TRY(gcmd.GetFloatDefault("X", curpos.x));
  const double y = TRY(gcmd.GetFloatDefault("Y", curpos.y));
  const double z = TRY(gcmd.GetFloatDefault("Z", curpos.z));
  const std::string set_homed = AxesFromString(Lower(gcmd.GetDefault("SET_HOMED", "xyz")));
  std::string clear_text;
  // CLEAR is consulted only when CLEAR_HOMED is absent; with neither, no axis is cleared.
  if (auto c = gcmd.GetOptional("CLEAR_HOMED")) {
    clear_text = *c;
  } else if (auto c2 = gcmd.GetOptional("CLEAR")) {
    clear_text = *c2;
  }
  const std::string clear_homed = AxesFromString(Lower(clear_text));
  logging::Infof("SET_KINEMATIC_POSITION pos=%.3f,%.3f,%.3f set_homed=%s clear_homed=%s", x, y, z, set_homed,
                 clear_homed);
  // Axes not given keep their current position, and the extruder's is always kept. By default all
  // three axes are marked homed, even if only X was given.
  RETURN_IF_ERROR(Guard([&] { toolhead->SetPosition(gcode::Coord{x, y, z, curpos.e}, set_homed); }));
  // Runs after the position is set, so an axis named in both lists is cleared last.
  if (auto kin = toolhead->GetKinematics()) kin->ClearHomingState(clear_homed);
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto fm = TRY(ForceMove::New(config));
  return configfile::ObjectPtr(fm);
}

void Register() { printer::RegisterModule("force_move", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::force_move
