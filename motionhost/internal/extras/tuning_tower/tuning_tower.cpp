/*
 * Computes a parameter value from the print height and sends it as a G-code command just ahead of
 * the move that first extrudes at that height. CmdTuningTower checks the arguments, builds the
 * command prefix and puts this object into gcode_move as its transform, keeping the previous one
 * in normal_transform_. From then on moves arrive in Move, which may send a new value and then
 * forwards them to that transform. EndTest puts the previous transform back; a non-null
 * normal_transform_ is what marks a test as running.
 */
#include "motionhost/internal/extras/tuning_tower/tuning_tower.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::tuning_tower {
namespace {
// Far below any real height, so the first extruding move counts as a new height and can't look
// like a drop that ends the test.
constexpr double kUnsetZ = -99999999.9;
}  // namespace

// Skip is taken off first, then steps win over band and factor. A zero field turns its rule off,
// which also keeps the divisions away from zero. Steps: z 12 with height 5 gives floor(2.4) = 2
// steps, so 0.02 + 2 * 0.005 = 0.03. Band: z 9.99 with band 5 is moved to the band's middle, 7.5,
// so 200 + 7.5 * 2 = 215.
double CalcValue(const TowerParams& p, double z) {
  if (p.skip != 0) z = std::max(0.0, z - p.skip);
  if (p.step_height != 0) return p.start + std::floor(z / p.step_height) * p.step_delta;
  if (p.band != 0) z = (std::floor(z / p.band) + 0.5) * p.band;
  return p.start + z * p.factor;
}

common::Result<std::shared_ptr<TuningTower>> TuningTower::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<TuningTower> tt(new TuningTower());
  tt->printer_ = config.GetPrinter();
  tt->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(tt->printer_->LookupObject("gcode")));
  if (!tt->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // May be absent at this point: GcodeMove() repeats the lookup when the object is needed.
  tt->gcode_move_ =
      std::dynamic_pointer_cast<gcode_move::GCodeMove>(tt->printer_->LookupObjectDefault("gcode_move", nullptr));
  if (tt->gcode_move_.expired()) logging::Debugf("tuning_tower: gcode_move object is not available yet");
  std::weak_ptr<TuningTower> weak = tt;
  RETURN_IF_ERROR(tt->gcode_->RegisterCommand(
      "TUNING_TOWER",
      [weak](gcode::GCodeCommand& g) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdTuningTower(g) : common::Ok();
      },
      {gcode::Desc("Tool to adjust a parameter at each Z height")}));
  return tt;
}

std::shared_ptr<gcode_move::GCodeMove> TuningTower::GcodeMove() {
  if (auto gm = gcode_move_.lock()) return gm;
  auto gm = std::dynamic_pointer_cast<gcode_move::GCodeMove>(printer_->LookupObjectDefault("gcode_move", nullptr));
  gcode_move_ = gm;
  return gm;
}

// Takes the height from gcode_move's reported G-code position, not from the coordinates passed to
// Move. If the status lacks a usable Z, the height counts as 0.
double TuningTower::GcodePositionZ() {
  auto gm = GcodeMove();
  if (!gm) return 0;
  const value::Value status = gm->GetStatus(printer_->GetReactor()->Monotonic());
  const value::Value* found = status.Find("gcode_position");
  if (found == nullptr) return 0;
  const value::Value pos = found->Plain();
  if (!pos.IsList() || pos.AsList().size() < 3 || !pos.AsList()[2].IsNumber()) return 0;
  return pos.AsList()[2].AsNumber();
}

common::Status TuningTower::CmdTuningTower(gcode::GCodeCommand& gcmd) {
  // Must come before SetMoveTransform, or this object would get itself back as the previous
  // transform and Move would call itself forever. It also runs before the arguments are read, so a
  // faulty command still ends the running test.
  if (IsActive()) EndTest();
  const std::string command = TRY(gcmd.Get("COMMAND"));
  const std::string parameter = TRY(gcmd.Get("PARAMETER"));
  TowerParams p;
  p.start = TRY(gcmd.GetFloatDefault("START", 0.0));
  p.factor = TRY(gcmd.GetFloatDefault("FACTOR", 0.0));
  p.band = TRY(gcmd.GetFloatDefault("BAND", 0.0, {gcode::Min(0.0)}));
  p.step_delta = TRY(gcmd.GetFloatDefault("STEP_DELTA", 0.0));
  p.step_height = TRY(gcmd.GetFloatDefault("STEP_HEIGHT", 0.0, {gcode::Min(0.0)}));
  p.skip = TRY(gcmd.GetFloatDefault("SKIP", 0.0, {gcode::Min(0.0)}));
  if (p.factor != 0 && (p.step_delta != 0 || p.step_height != 0)) {
    return common::Fail(gcmd.Errorf("Cannot specify both FACTOR and STEP_DELTA/STEP_HEIGHT"));
  }
  // True when exactly one of the two is given.
  if ((p.step_delta != 0) != (p.step_height != 0)) {
    return common::Fail(gcmd.Errorf("Must specify both STEP_DELTA and STEP_HEIGHT"));
  }
  auto gm = GcodeMove();
  if (!gm) return common::Fail(gcmd.Errorf("gcode_move is not available"));
  // The value is appended directly: "M104 S" becomes "M104 S210.200000000", while an extended
  // command gets the form "NAME PARAM=210.200000000".
  command_fmt_ = gcode::IsTraditionalGcode(command) ? common::Sprintf("%s %s", command, parameter)
                                                    : common::Sprintf("%s %s=", command, parameter);
  params_ = p;
  normal_transform_ = TRY(gm->SetMoveTransform(shared_from_this(), true));
  last_z_ = kUnsetZ;
  last_command_value_.reset();
  // Gives the first Move a starting point to tell extrusion and travel apart; four entries are
  // ensured because index 3 is the extruder.
  last_position_ = normal_transform_ ? normal_transform_->GetPosition() : std::vector<double>{};
  if (last_position_.size() < 4) last_position_.resize(4, 0.0);
  std::string parts = common::Sprintf("start=%.6f", p.start);
  if (p.factor == 0) {
    parts += common::Sprintf(" step_delta=%.6f step_height=%.6f", p.step_delta, p.step_height);
  } else {
    parts += common::Sprintf(" factor=%.6f", p.factor);
    if (p.band != 0) parts += common::Sprintf(" band=%.6f", p.band);
  }
  if (p.skip != 0) parts += common::Sprintf(" skip=%.6f", p.skip);
  gcmd.RespondInfo("Starting tuning test (" + parts + ")");
  return common::Ok();
}

std::vector<double> TuningTower::GetPosition() {
  if (normal_transform_) return normal_transform_->GetPosition();
  return last_position_;
}

common::Status TuningTower::Move(const std::vector<double>& newpos, double speed) {
  // Copied because EndTest below clears normal_transform_, and the move that ends the test must
  // still be carried out.
  gcode_move::MoveTransformPtr normal = normal_transform_;
  if (!normal) return common::Fail(errors::NewCommandError("Tuning tower move transform not set"));
  // Only moves that push filament while changing X, Y or Z count, so a travel move with a Z hop
  // doesn't trigger a new value.
  if (newpos.size() >= 4 && last_position_.size() >= 4 && newpos[3] > last_position_[3] && newpos[2] != last_z_ &&
      (newpos[0] != last_position_[0] || newpos[1] != last_position_[1] || newpos[2] != last_position_[2])) {
    // A drop of more than 2 mm ends the test: after extruding at 10, an extruding move at 7.9 does
    // so, one at 8.5 does not.
    if (newpos[2] < last_z_ - 2.0) {
      EndTest();
    } else {
      const double value = CalcValue(params_, GcodePositionZ());
      last_z_ = newpos[2];
      // Within one band or step the value stays the same over many layers and is sent once.
      if (!last_command_value_ || *last_command_value_ != value) {
        // Stored before sending, so a command that fails is logged and not repeated until the
        // value changes; the print goes on.
        last_command_value_ = value;
        auto st = gcode_->RunScriptFromCommand(command_fmt_ + common::Sprintf("%.9f", value));
        if (!st) logging::Exceptionf("tuning_tower: %s", st.error().Message());
      }
    }
  }
  const std::size_t n = std::min(newpos.size(), last_position_.size());
  std::copy_n(newpos.begin(), n, last_position_.begin());
  return normal->Move(newpos, speed);
}

void TuningTower::EndTest() {
  gcode_->RespondInfo("Ending tuning test mode");
  if (normal_transform_) {
    if (auto gm = GcodeMove()) {
      auto st = gm->SetMoveTransform(normal_transform_, true);
      if (!st) logging::Errorf("tuning_tower: %s", st.error().Message());
    }
  }
  // Cleared last, since the call above still needs it, and cleared even if restoring failed, so
  // IsActive() turns false in either case.
  normal_transform_.reset();
}

void Register() {
  printer::RegisterModule("tuning_tower",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            // TRY unwraps the TuningTower pointer so that it can
                                            // convert to the ObjectPtr result.
                                            return TRY(TuningTower::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::tuning_tower
