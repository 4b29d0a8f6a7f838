/*
 * Adapts the real tool head to the narrow view that the eddy-current code works with. Most calls
 * are forwarded unchanged; the two position queries are instead worked out from the steppers, by
 * mapping each stepper's name to a position and letting the kinematics turn that map into
 * coordinates. The lookup function decides whether an adapter is needed at all.
 */
#include "motionhost/internal/extras/probe_eddy_current/toolhead_view.h"

#include <map>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::probe_eddy_current {

namespace {

class ToolHeadView final : public EddyToolhead {
 public:
  explicit ToolHeadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  std::vector<double> GetPosition() override { return th_->GetPosition(); }
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) override {
    return th_->ManualMove(coord, speed);
  }
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }
  common::Status Dwell(double delay) override { return th_->Dwell(delay); }
  void WaitMoves() override { th_->WaitMoves(); }
  void FlushStepGeneration() override { th_->FlushStepGeneration(); }
  void RegisterLookaheadCallback(std::function<void(double)> cb) override {
    th_->RegisterLookaheadCallback(std::move(cb));
  }
  common::Result<std::vector<double>> PositionAt(double print_time) override {
    auto kin = th_->GetKinematics();
    std::map<std::string, double> spos;
    for (const auto& s : kin->GetSteppers()) {
      // The microcontroller's step position at that past time is first converted into the
      // stepper's commanded units, because CalcPosition is given the same kind of position here as
      // in KinematicPosition.
      spos[s->GetName()] = s->McuToCommandedPosition(s->GetPastMcuPosition(print_time));
    }
    return kin->CalcPosition(spos);
  }
  std::vector<double> KinematicPosition() override {
    // The flush must precede the loop: the commanded positions read below are to include the moves
    // already queued.
    th_->FlushStepGeneration();
    auto kin = th_->GetKinematics();
    std::map<std::string, double> spos;
    for (const auto& s : kin->GetSteppers()) spos[s->GetName()] = s->GetCommandedPosition();
    return kin->CalcPosition(spos);
  }
  std::string HomedAxes() override {
    const value::Value st = th_->GetStatus(0);
    // A status without the entry, or with one that is not text, reads as no homed axes.
    const value::Value* v = st.Find("homed_axes");
    return v != nullptr && v->IsText() ? v->AsText() : "";
  }
  std::string ExtruderName() override {
    auto e = th_->GetExtruder();
    return e ? e->GetName() : "";
  }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

}  // namespace

common::Result<std::shared_ptr<EddyToolhead>> LookupEddyToolhead(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("toolhead"));
  // An object that already offers the view is returned as it is; only a plain ToolHead gets
  // wrapped.
  if (auto view = std::dynamic_pointer_cast<EddyToolhead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<EddyToolhead>(std::make_shared<ToolHeadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

}  // namespace zelto::extras::probe_eddy_current
