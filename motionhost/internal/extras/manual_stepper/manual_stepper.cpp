/*
 * Runs a stepper outside the printer's kinematics by queuing its moves as X motion in a trapq of
 * its own. G-code enters through CmdManualStepper, which leads to a timed move, a homing move or
 * attachment to the tool head. Timed moves run between calls to SyncPrintTime, which reconciles
 * next_cmd_time_ with the tool head's clock. For homing, the object passes itself to PrinterHoming
 * as the tool head and is called back through DripMove and its neighbours. While attached, the
 * tool head drives it through CheckMove, CalcJunction and ProcessMove, and plain MANUAL_STEPPER
 * commands are refused. Both ways of moving keep commanded_pos_ current, so either can continue
 * from the other.
 */
#include "motionhost/internal/extras/manual_stepper/manual_stepper.h"

#include <cmath>
#include <map>

#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/force_move/force_move.h"
#include "motionhost/internal/extras/homing/homing.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"
#include "motionhost/internal/toolhead/move.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/util/util.h"

namespace zelto::extras::manual_stepper {

using configfile::Above;
using configfile::Default;
using configfile::Min;

namespace {

// The one-axis kinematics of a manual stepper's homing moves.
class ManualKinematics final : public homing::HomingKinematics {
 public:
  ManualKinematics(std::vector<stepper::StepperPtr> steppers, std::string name)
      : steppers_(std::move(steppers)), name_(std::move(name)) {}
  std::vector<homing::HomingStepperPtr> GetSteppers() override {
    std::vector<homing::HomingStepperPtr> out;
    for (const auto& s : steppers_) {
      // Steppers that offer no homing interface are left out.
      if (auto h = homing::AsHomingStepper(s)) out.push_back(h);
    }
    return out;
  }
  // The position map is keyed by name, so name_ has to match the key used for the rail or stepper;
  // a missing entry reads as 0. Y and Z are fixed at 0 because there is one axis.
  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override {
    auto it = stepper_positions.find(name_);
    return {it != stepper_positions.end() ? it->second : 0., 0., 0.};
  }

 private:
  std::vector<stepper::StepperPtr> steppers_;
  std::string name_;  // of the rail, or of the single stepper
};

// Raises a failed status out of a tool-head operation that cannot return one.
void RaiseIfError(const common::Status& st) {
  if (!st) common::Raise(st.error());
}

// Accepts one capital letter other than X, Y, Z, E, F and N. "A" passes while "AB" and "1" do not;
// lower case fails too, so the caller converts first.
bool IsAxisLetter(const std::string& axis) {
  return axis.size() == 1 && axis[0] >= 'A' && axis[0] <= 'Z' && std::string("XYZEFN").find(axis[0]) == std::string::npos;
}

}  // namespace

// Builds the stepper from its section, ties it to a new trapq and registers the command last, once
// the object can serve it.
common::Result<std::shared_ptr<ManualStepper>> ManualStepper::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<ManualStepper> ms(new ManualStepper(printer, config.GetName()));
  // An endstop pin calls for a rail, which can home and supplies its own list of steppers. Without
  // one there is a single stepper, rail_ stays null and can_home_ stays false, which is what
  // guards the use of rail_ in DoHomingMove.
  if (config.GetFileConfig().HasOption(config.GetName(), "endstop_pin")) {
    ms->rail_ = TRY(stepper::NewGenericPrinterRail(config, false, 0.));
    RETURN_IF_ERROR(ms->rail_->AddStepperFromConfig(config));
    ms->steppers_ = ms->rail_->GetSteppers();
    ms->can_home_ = true;
  } else {
    ms->steppers_ = {TRY(stepper::PrinterStepper(config))};
  }
  ms->velocity_ = TRY(config.GetFloat("velocity", Default(5.), Above(0.)));
  ms->accel_ = ms->homing_accel_ = TRY(config.GetFloat("accel", Default(0.), Min(0.)));
  // A limit missing from the section stays empty, which CheckLimits and CheckMove take as
  // unbounded on that side.
  for (auto [option, limit] : {std::pair{"position_min", &ms->pos_min_}, std::pair{"position_max", &ms->pos_max_}}) {
    if (config.GetFileConfig().HasOption(config.GetName(), option)) *limit = TRY(config.GetFloat(option));
  }
  auto mq_obj = TRY(printer->LoadObject(config, "motion_queuing"));
  ms->motion_queuing_ = std::dynamic_pointer_cast<motion_queuing::MotionQueuing>(mq_obj);
  if (!ms->motion_queuing_) {
    return common::Fail(errors::NewConfigError("Internal error: motion_queuing object has wrong type: %T",
                                               stepper::GoTypeName(mq_obj.get())));
  }
  ms->trapq_ = ms->motion_queuing_->AllocateTrapq();
  ms->trapq_append_ = ms->motion_queuing_->LookupTrapqAppend();
  // The steppers follow the x component of the trapq, so SubmitMove and ProcessMove must put the
  // position there and leave y and z at 0.
  const stepper::ItersolveAlloc alloc = [] { return chelper::CartesianStepperAlloc('x'); };
  if (ms->rail_) {
    ms->rail_->SetupItersolve(alloc);
    ms->rail_->SetTrapq(ms->trapq_);
  } else {
    ms->steppers_.front()->SetupItersolve(alloc);
    ms->steppers_.front()->SetTrapq(ms->trapq_);
  }
  gcode::GCodeDispatch* gcode = TRY(output_common::LookupGcode(*printer));
  // The section's second word selects the object: [manual_stepper belt] answers to STEPPER=belt.
  RETURN_IF_ERROR(output_common::RegisterMux(*gcode, "MANUAL_STEPPER", "STEPPER",
                                             output_common::SectionSecondWord(config.GetName()), ms,
                                             &ManualStepper::CmdManualStepper,
                                             "Command a manually configured stepper"));
  return ms;
}

// Brings the two clocks together by moving the one that is behind. With next_cmd_time_ at 12 and
// the tool head at 10, the tool head dwells 2 s; with the tool head at 13, next_cmd_time_ becomes
// 13. Without a tool head the stepper's own time stands.
common::Status ManualStepper::SyncPrintTime() {
  auto obj = printer_->LookupObjectDefault("toolhead", nullptr);
  if (!obj) return common::Ok();
  auto toolhead = stepper_enable::AsToolheadInterface(obj);
  if (!toolhead) return common::Ok();
  const double print_time = (*toolhead)->GetLastMoveTime();
  if (next_cmd_time_ > print_time) return (*toolhead)->Dwell(next_cmd_time_ - print_time);
  next_cmd_time_ = print_time;
  return common::Ok();
}

// The move starts and ends at rest, with equal ramps. For 20 mm at 10 mm/s and an acceleration of
// 20, each ramp takes 0.5 s and covers 2.5 mm, the remaining 15 mm cruise for 1.5 s, and the end
// is start + 2.5. commanded_pos_ takes the target as soon as the move is queued, before the motor
// gets there.
double ManualStepper::SubmitMove(double start, double target, double speed, double accel) {
  const force_move::MoveTime mt = force_move::CalcMoveTime(target - commanded_pos_, speed, accel);
  trapq_append_(trapq_, start, mt.accel_t, mt.cruise_t, mt.accel_t, commanded_pos_, 0., 0., mt.axis_r, 0., 0., 0.,
                mt.cruise_v, accel);
  commanded_pos_ = target;
  return start + mt.accel_t + mt.cruise_t + mt.accel_t;
}

common::Status ManualStepper::DoMove(double target, double speed, double accel, bool sync) {
  // Keeps the move from starting before the tool head's last move ends, or before the previous
  // manual move does.
  RETURN_IF_ERROR(SyncPrintTime());
  next_cmd_time_ = SubmitMove(next_cmd_time_, target, speed, accel);
  motion_queuing_->NoteMcuMovequeueActivity(next_cmd_time_, true);
  // Here next_cmd_time_ is the move's end, so this makes the tool head wait for it. With sync off
  // the wait is left to the next call that synchronizes.
  if (sync) RETURN_IF_ERROR(SyncPrintTime());
  return common::Ok();
}

common::Status ManualStepper::DoSetPosition(double position) {
  // Steps already queued belong to the old position, so they are generated before the steppers are
  // given the new one.
  FlushStepGeneration();
  commanded_pos_ = position;
  for (const auto& s : steppers_) s->SetPosition(position, 0., 0.);
  return common::Ok();
}

common::Status ManualStepper::DoEnable(bool enable) {
  auto obj = TRY(printer_->LookupObject("stepper_enable"));
  auto* se = dynamic_cast<stepper_enable::PrinterStepperEnable*>(obj.get());
  if (se == nullptr) return common::Fail(errors::NewConfigError("Internal error: stepper_enable object has wrong type"));
  // The names are gathered first so that a rail's motors are switched in one request.
  std::vector<std::string> names;
  for (const auto& s : steppers_) names.push_back(s->GetName());
  RETURN_IF_ERROR(se->SetMotorsEnable(names, enable));
  return common::Ok();
}

common::Status ManualStepper::DoHomingMove(double target, double speed, double accel, bool probe_pos, bool triggered,
                                           bool check_trigger) {
  if (!can_home_) return common::Fail(errors::NewCommandError("No endstop for this manual stepper"));
  const value::Value* tc = printer_->GetStartArgs().Find("time_calculator");
  // When the start arguments ask for time calculation, no homing is run and the target is taken as
  // the position reached.
  if (tc != nullptr && util::Truthy(*tc)) return DoSetPosition(target);
  // DripMove and Move have no acceleration parameter, so the value must be stored before
  // ManualHome calls back into this object.
  homing_accel_ = accel;
  auto obj = TRY(printer_->LookupObject("homing"));
  auto homing = std::dynamic_pointer_cast<homing::PrinterHoming>(obj);
  if (!homing) return common::Fail(errors::NewConfigError("Internal error: homing object has wrong type"));
  RETURN_IF_ERROR(homing->ManualHome(shared_from_this(), rail_->GetEndstops(), {target, 0., 0., 0.}, speed, probe_pos,
                                     triggered, check_trigger));
  return SyncPrintTime();
}

common::Status ManualStepper::CheckLimits(double target) const {
  // The limits themselves are allowed: with a maximum of 10, a target of 10 passes and 11 fails.
  if ((pos_min_ && target < *pos_min_) || (pos_max_ && target > *pos_max_)) {
    return common::Fail(errors::NewCommandError("Move out of range"));
  }
  return common::Ok();
}

common::Status ManualStepper::CmdManualStepper(gcode::GCodeCommand& gcmd) {
  // Attachment requests are handled before the check below, because detaching has to work while
  // the axis is attached.
  if (gcmd.GetCommandParameters().contains("GCODE_AXIS")) return CommandWithGcodeAxis(gcmd);
  if (axis_gcode_id_) return common::Fail(errors::NewCommandError("Must unregister from gcode axis first"));
  // ENABLE and SET_POSITION take effect in this order before the remaining parameters are read, so
  // a move in the same command starts from the new position.
  if (auto enable = TRY(gcmd.GetIntOptional("ENABLE"))) RETURN_IF_ERROR(DoEnable(*enable != 0));
  if (auto pos = TRY(gcmd.GetFloatOptional("SET_POSITION"))) RETURN_IF_ERROR(DoSetPosition(*pos));
  const double speed = TRY(gcmd.GetFloatDefault("SPEED", velocity_, {gcode::Above(0.)}));
  const double accel = TRY(gcmd.GetFloatDefault("ACCEL", accel_, {gcode::Min(0.)}));
  if (auto stop = gcmd.GetOptional("STOP_ON_ENDSTOP")) {
    static const std::map<std::string, std::string> kLegacy = {
        {"1", "home"}, {"2", "try_home"}, {"-1", "inverted_home"}, {"-2", "try_inverted_home"}};
    std::string request = *stop;
    if (auto it = kLegacy.find(request); it != kLegacy.end()) {
      auto config = printer_->LookupObjectDefault("configfile", nullptr);
      if (auto* pc = dynamic_cast<configfile::PrinterConfig*>(config.get())) {
        pc->DeprecateGcode("MANUAL_STEPPER", "STOP_ON_ENDSTOP", request, std::nullopt);
      }
      request = it->second;
    }
    // The prefixes are stripped in a fixed order, try_ and then inverted_. "-2" becomes
    // "try_inverted_home", which leaves "home" with check_trigger false and triggered false;
    // "inverted_try_home" would leave "try_home" and be refused.
    const bool check_trigger = !request.starts_with("try_");
    if (!check_trigger) request.erase(0, 4);
    const bool inverted = request.starts_with("inverted_");
    if (inverted) request.erase(0, 9);
    if (request != "probe" && request != "home") {
      return common::Fail(errors::NewCommandError("Unknown STOP_ON_ENDSTOP request"));
    }
    const double target = TRY(gcmd.GetFloat("MOVE"));
    RETURN_IF_ERROR(CheckLimits(target));
    return DoHomingMove(target, speed, accel, request == "probe", !inverted, check_trigger);
  }
  auto target = TRY(gcmd.GetFloatOptional("MOVE"));
  if (!target) {
    // SYNC defaults to 0 here but to 1 with MOVE, so a command that merely enables or sets a
    // position does not make the tool head wait.
    if (TRY(gcmd.GetIntDefault("SYNC", 0)) != 0) return SyncPrintTime();
    return common::Ok();
  }
  RETURN_IF_ERROR(CheckLimits(*target));
  return DoMove(*target, speed, accel, TRY(gcmd.GetIntDefault("SYNC", 1)) != 0);
}

// A letter in GCODE_AXIS attaches the stepper and an empty value detaches it. The parameters are
// read and checked before any field changes, so a refused request leaves the attachment as it was.
common::Status ManualStepper::CommandWithGcodeAxis(gcode::GCodeCommand& gcmd) {
  auto gm = TRY(printer_->LookupObject("gcode_move"));
  if (!std::dynamic_pointer_cast<configfile::StatusProvider>(gm)) {
    return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
  }
  auto toolhead = std::dynamic_pointer_cast<toolhead::ToolHead>(TRY(printer_->LookupObject("toolhead")));
  if (!toolhead) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  const std::string axis = gcode::ToUpper(TRY(gcmd.Get("GCODE_AXIS")));
  const double corner_v = TRY(gcmd.GetFloatDefault("INSTANTANEOUS_CORNER_VELOCITY", 1., {gcode::Min(0.)}));
  const double limit_velocity = TRY(gcmd.GetFloatDefault("LIMIT_VELOCITY", 999999.9, {gcode::Above(0.)}));
  const double limit_accel = TRY(gcmd.GetFloatDefault("LIMIT_ACCEL", 999999.9, {gcode::Above(0.)}));
  if (axis_gcode_id_) {
    // Even the same letter is refused while attached; changing the letter or the limits takes a
    // detach first.
    if (!axis.empty()) return common::Fail(errors::NewCommandError("Must unregister axis first"));
    toolhead->RemoveExtraAxis(shared_from_this());
    axis_gcode_id_.reset();
    return common::Ok();
  }
  if (axis.empty()) return common::Ok();
  if (!IsAxisLetter(axis)) return common::Fail(errors::NewCommandError("Not a valid GCODE_AXIS"));
  for (const auto& extra : toolhead->GetExtraAxes()) {
    auto* other = dynamic_cast<gcode_move::AxisGcodeIDProvider*>(extra.get());
    if (other != nullptr && other->GetAxisGcodeId() == axis) {
      return common::Fail(errors::NewCommandError("Axis '%s' already registered", axis));
    }
  }
  // The letter and limits are set before the tool head receives the axis, and commanded_pos_ gives
  // it the axis's present position.
  axis_gcode_id_ = axis;
  instant_corner_v_ = corner_v;
  gaxis_limit_velocity_ = limit_velocity;
  gaxis_limit_accel_ = limit_accel;
  toolhead->AddExtraAxis(shared_from_this(), commanded_pos_);
  return common::Ok();
}

// ---- Extra axis --------------------------------------------------------------------------

common::Status ManualStepper::CheckMove(toolhead::Move& move, int axis_index) {
  const auto i = static_cast<std::size_t>(axis_index);
  const double end = move.EndPosV[i];
  if ((pos_min_ && end < *pos_min_) || (pos_max_ && end > *pos_max_)) return common::Fail(move.MoveError());
  // r is the length of the whole move per millimetre of this axis, and turns axis limits into move
  // limits. In a 30 mm move where the axis travels 10 mm, r is 3, so an axis limit of 50 mm/s
  // allows the move 150 mm/s.
  const double r = move.MoveDV / std::fabs(move.AxesDV[i]);
  double limit_accel = gaxis_limit_accel_ * r;
  // The section's own acceleration counts just for moves without kinematic travel, and 0 means it
  // sets no limit.
  if (!move.IsKinematicMove && accel_ != 0.) limit_accel = std::min(limit_accel, accel_ * r);
  move.LimitSpeed(gaxis_limit_velocity_ * r, limit_accel);
  return common::Ok();
}

// Returns a squared speed. If the axis ratio goes from 0 to 0.5 with a corner velocity of 1, v is
// 2 and the result is 4; an unchanged ratio adds no limit beyond the move's cruise speed.
double ManualStepper::CalcJunction(const toolhead::Move& prev, const toolhead::Move& move, int axis_index) {
  const auto i = static_cast<std::size_t>(axis_index);
  const double diff = move.AxesRV[i] - prev.AxesRV[i];
  if (diff == 0.) return move.MaxCruiseV2;
  const double v = instant_corner_v_ / std::fabs(diff);
  return v * v;
}

void ManualStepper::ProcessMove(double print_time, const toolhead::Move& move, int axis_index) {
  const auto i = static_cast<std::size_t>(axis_index);
  const double axis_r = move.AxesRV[i];
  // The phase times are the move's own, which keeps the axis in step with it, while speeds and
  // acceleration are scaled by axis_r. The direction is fixed at 1, so a negative ratio reverses
  // the axis through the sign of the speeds.
  trapq_append_(trapq_, print_time, move.AccelT, move.CruiseT, move.DecelT, move.StartPosV[i], 0., 0., 1., 0., 0.,
                move.StartV * axis_r, move.CruiseV * axis_r, move.Accel * axis_r);
  commanded_pos_ = move.EndPosV[i];
}

// ---- Homing tool head --------------------------------------------------------------------

void ManualStepper::DripMove(const std::vector<double>& pos, double speed, reactor::DripCompletion& completion) {
  RaiseIfError(SyncPrintTime());
  const double start = next_cmd_time_;
  const double end = SubmitMove(start, pos.at(0), speed, homing_accel_);
  RaiseIfError(motion_queuing_->DripUpdateTime(start, end, completion));
  // The endstop may end the move early, so what is left of it is removed from the queue.
  // commanded_pos_ holds the full target even then.
  motion_queuing_->WipeTrapq(trapq_);
}

// Advances the stepper's own clock and not the tool head's, which catches up at the next
// SyncPrintTime. Negative delays count as 0.
common::Status ManualStepper::Dwell(double delay) {
  next_cmd_time_ += std::max(0., delay);
  return common::Ok();
}

void ManualStepper::FlushStepGeneration() {
  auto obj = printer_->LookupObjectDefault("toolhead", nullptr);
  if (!obj) return;
  if (auto toolhead = stepper_enable::AsToolheadInterface(obj)) (*toolhead)->FlushStepGeneration();
}

std::shared_ptr<homing::HomingKinematics> ManualStepper::GetKinematics() {
  return std::make_shared<ManualKinematics>(steppers_, rail_ ? rail_->GetName() : steppers_.front()->GetName());
}

double ManualStepper::GetLastMoveTime() {
  // Asking for the time can change it: the tool head may be made to dwell, or next_cmd_time_
  // raised to its time.
  RaiseIfError(SyncPrintTime());
  return next_cmd_time_;
}

common::Status ManualStepper::Move(const std::vector<double>& pos, double speed) {
  // Uses the acceleration of the latest homing request, or the section's value before the first,
  // and makes the tool head wait.
  return DoMove(pos.at(0), speed, homing_accel_, true);
}

common::Status ManualStepper::SetPosition(const std::vector<double>& pos, std::string_view) {
  return DoSetPosition(pos.at(0));
}

void Register() {
  printer::RegisterModule("manual_stepper",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return ManualStepper::New(c);
                                          })});
}

}  // namespace zelto::extras::manual_stepper
