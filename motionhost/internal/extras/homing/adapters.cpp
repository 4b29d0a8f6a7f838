// The real tool head, kinematics and steppers behind the homing views.
#include <exception>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::homing {

namespace {

// Forwards each call to the stepper it wraps and keeps no state of its own, so two views of one
// stepper report the same positions. The shared pointer keeps the stepper alive for as long as a
// view of it exists.
class StepperView final : public HomingStepper {
 public:
  explicit StepperView(std::shared_ptr<stepper::MCUStepper> s) : s_(std::move(s)) {}
  std::string GetName() const override { return s_->GetName(); }
  double GetStepDist() const override { return s_->GetStepDist(); }
  double GetCommandedPosition() const override { return s_->GetCommandedPosition(); }
  // The first three entries of the coordinate go on to the stepper; the fourth is dropped, so {10,
  // 20, 5, 99} and {10, 20, 5, 0} give the same position.
  double CalcPositionFromCoord(const std::array<double, 4>& c) const override {
    return s_->CalcPositionFromCoord(c[0], c[1], c[2]);
  }
  std::int64_t GetMcuPosition() const override { return s_->GetMcuPosition(); }
  std::int64_t GetMcuPosition(double commanded_pos) const override { return s_->GetMcuPosition(commanded_pos); }
  std::int64_t GetPastMcuPosition(double print_time) const override { return s_->GetPastMcuPosition(print_time); }
  double McuToCommandedPosition(std::int64_t mcu_pos) const override { return s_->McuToCommandedPosition(mcu_pos); }
  void NoteHomingEnd() override { s_->NoteHomingEnd(); }

 private:
  std::shared_ptr<stepper::MCUStepper> s_;
};

class KinematicsView final : public HomingKinematics {
 public:
  explicit KinematicsView(kinematics::KinematicsPtr kin) : kin_(std::move(kin)) {}
  // Each call wraps the steppers anew, in the order of the kinematics. Two calls return different
  // pointers for the same stepper, so match steppers by name and not by pointer.
  std::vector<HomingStepperPtr> GetSteppers() override {
    std::vector<HomingStepperPtr> out;
    for (const auto& s : kin_->GetSteppers()) out.push_back(std::make_shared<StepperView>(s));
    return out;
  }
  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override {
    return kin_->CalcPosition(stepper_positions);
  }

 private:
  kinematics::KinematicsPtr kin_;
};

// The tool head raises where the homing views return errors.
template <typename Fn>
common::Status Guard(Fn&& fn) {
  // A RaisedError becomes a failed status that carries the same error; an exception of another
  // type passes through to the caller.
  try {
    fn();
  } catch (const common::RaisedError& e) {
    return common::Fail(e.error());
  }
  return common::Ok();
}

// Dwell and SetPosition run under Guard because their interface promises a status, while Move
// hands on the status it gets. The remaining methods have no status to return, so what the tool
// head raises in them reaches the caller as an exception.
class ToolHeadView final : public HomingToolHead {
 public:
  explicit ToolHeadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  void DripMove(const std::vector<double>& pos, double speed, reactor::DripCompletion& completion) override {
    th_->DripMove(pos, speed, completion);
  }
  common::Status Dwell(double delay) override {
    return Guard([&] { th_->Dwell(delay); });
  }
  void FlushStepGeneration() override { th_->FlushStepGeneration(); }
  std::shared_ptr<HomingKinematics> GetKinematics() override {
    return std::make_shared<KinematicsView>(th_->GetKinematics());
  }
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }
  std::vector<double> GetPosition() override { return th_->GetPosition(); }
  common::Status Move(const std::vector<double>& pos, double speed) override { return th_->Move(pos, speed); }
  common::Status SetPosition(const std::vector<double>& pos, std::string_view homing_axes) override {
    return Guard([&] { th_->SetPosition(pos, homing_axes); });
  }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

}  // namespace

// An object that already implements the view is returned as it is; a ToolHead is wrapped in a new
// view that shares its ownership. A null or unrelated object fails both casts and ends as a config
// error.
common::Result<HomingToolHeadPtr> AsHomingToolHead(const configfile::ObjectPtr& obj) {
  if (auto view = std::dynamic_pointer_cast<HomingToolHead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return HomingToolHeadPtr(std::make_shared<ToolHeadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

// Unlike AsHomingToolHead this reports a mismatch, or a null argument, as a null pointer, which
// the caller has to test for.
HomingStepperPtr AsHomingStepper(const mcu::StepperPtr& stepper) {
  if (auto view = std::dynamic_pointer_cast<HomingStepper>(stepper)) return view;
  if (auto s = std::dynamic_pointer_cast<stepper::MCUStepper>(stepper)) return std::make_shared<StepperView>(s);
  return nullptr;
}

}  // namespace zelto::homing
