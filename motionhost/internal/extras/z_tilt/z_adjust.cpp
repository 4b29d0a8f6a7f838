/*
 * Levels a gantry by driving its Z steppers apart, and judges from probed values whether another
 * pass is needed. At connect ZAdjustHelper sorts the tool head's Z steppers into those it levels
 * and idle ones; AdjustSteppers later detaches them all from the motion queue and attaches them
 * again one by one between short Z moves. RetryHelper needs Start before the first CheckRetry of a
 * run, and its "done" is what makes ZAdjustStatus count the levelling as applied. The tool head is
 * reached through an interface, so that another object can take the place of the real one.
 * CalculateFourPointAdjustments is plain arithmetic and shares no state with the rest.
 */
#include "motionhost/internal/extras/z_tilt/z_adjust.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::z_tilt {

namespace {

using configfile::Above;
using configfile::Default;
using configfile::Min;

// Z steppers past this number are not levelled but kept as idle: with five, the first four are
// levelled and the fifth only stands still meanwhile.
constexpr std::size_t kMaxZSteppers = 4;

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

// Shares ownership of the stepper, so the views ZAdjustHelper stores at connect stay usable after
// the ToolHeadView that made them is gone.
class StepperView final : public ZStepper {
 public:
  explicit StepperView(std::shared_ptr<stepper::MCUStepper> s) : s_(std::move(s)) {}
  std::string GetName() const override { return s_->GetName(); }
  chelper::Trapq SetTrapq(chelper::Trapq tq) override { return s_->SetTrapq(tq); }
  bool IsActiveAxis(char axis) const override { return s_->IsActiveAxis(axis); }

 private:
  std::shared_ptr<stepper::MCUStepper> s_;
};

class ToolHeadView final : public ZAdjustToolHead {
 public:
  explicit ToolHeadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  std::vector<double> GetPosition() override { return th_->GetPosition(); }
  common::Status Move(const std::vector<double>& pos, double speed) override { return th_->Move(pos, speed); }
  common::Status SetPosition(const std::vector<double>& pos) override {
    // The real tool head reports a refused position by throwing; callers here expect a Status, so
    // a RaisedError becomes a failed one. Other exceptions pass through.
    try {
      th_->SetPosition(pos, "");
    } catch (const common::RaisedError& e) {
      return common::Fail(e.error());
    }
    return common::Ok();
  }
  void FlushStepGeneration() override { th_->FlushStepGeneration(); }
  chelper::Trapq GetTrapq() override { return th_->GetTrapq(); }
  std::vector<ZStepperPtr> GetSteppers() override {
    std::vector<ZStepperPtr> out;
    for (const auto& s : th_->GetKinematics()->GetSteppers()) out.push_back(std::make_shared<StepperView>(s));
    return out;
  }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

// Six decimals, the precision CheckRetry prints, so that floating-point noise does not decide a
// comparison: 0.0200000001 becomes 0.02 and meets a tolerance of 0.02.
double Round6(double v) { return std::round(v * 1000000) / 1000000; }

}  // namespace

// An object that already implements the interface is returned as it is; a real ToolHead gets a new
// view on each call, which is fine as the view has no state of its own. A null pointer fails both
// casts and ends in the error.
common::Result<std::shared_ptr<ZAdjustToolHead>> AsZAdjustToolHead(const configfile::ObjectPtr& obj) {
  if (auto view = std::dynamic_pointer_cast<ZAdjustToolHead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<ZAdjustToolHead>(std::make_shared<ToolHeadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

// An empty list gives minus infinity, and SliceMin plus infinity, so a caller that calculates with
// the result has to handle that case.
double SliceMax(const std::vector<double>& v) {
  double m = -std::numeric_limits<double>::infinity();
  for (double x : v) m = std::max(m, x);
  return m;
}

double SliceMin(const std::vector<double>& v) {
  double m = std::numeric_limits<double>::infinity();
  for (double x : v) m = std::min(m, x);
  return m;
}

std::string ProbeResultsText(const std::vector<ProbeResult>& results) {
  std::string out = "[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ProbeResult& r = results[i];
    if (i != 0) out += ", ";
    out += common::Sprintf("ProbeResult(bed_x=%v, bed_y=%v, bed_z=%v, test_x=%v, test_y=%v, test_z=%v)", r.BedX,
                           r.BedY, r.BedZ, r.TestX, r.TestY, r.TestZ);
  }
  return out + "]";
}

// ---- Z steppers -------------------------------------------------------------------------

std::shared_ptr<ZAdjustHelper> ZAdjustHelper::New(const configfile::ConfigWrapper& config, std::size_t z_count) {
  std::shared_ptr<ZAdjustHelper> h(new ZAdjustHelper());
  h->printer_ = config.GetPrinter();
  h->name_ = config.GetName();
  h->z_count_ = z_count;
  // The handler holds a weak pointer, so the printer does not keep the helper alive and the event
  // does nothing once it is gone.
  std::weak_ptr<ZAdjustHelper> weak = h;
  h->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
    return Done();
  });
  return h;
}

// Sets the stepper lists only after both checks have passed. The order of the tool head's steppers
// matters: adjustment i goes to levelled stepper i.
common::Status ZAdjustHelper::HandleConnect() {
  const auto toolhead = TRY(AsZAdjustToolHead(TRY(printer_->LookupObject("toolhead"))));
  std::vector<ZStepperPtr> found;
  for (const ZStepperPtr& s : toolhead->GetSteppers()) {
    if (s->IsActiveAxis('z')) found.push_back(s);
  }
  std::vector<ZStepperPtr> levelled(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(std::min(found.size(), kMaxZSteppers)));
  // The message names the number of steppers found, not of positions configured: five Z steppers
  // with five positions are told that exactly 4 are needed.
  if (levelled.size() != z_count_) {
    return common::Fail(errors::NewConfigError("%s z_positions needs exactly %d items", name_, levelled.size()));
  }
  if (levelled.size() < 2) return common::Fail(errors::NewConfigError("%s requires multiple z steppers", name_));
  z_steppers_ = std::move(levelled);
  // Counts with z_steppers_ because levelled has just been moved from.
  idle_z_steppers_.assign(found.begin() + static_cast<std::ptrdiff_t>(z_steppers_.size()), found.end());
  return common::Ok();
}

void ZAdjustHelper::AttachAll(ZAdjustToolHead& toolhead) {
  for (const ZStepperPtr& s : z_steppers_) s->SetTrapq(toolhead.GetTrapq());
  for (const ZStepperPtr& s : idle_z_steppers_) s->SetTrapq(toolhead.GetTrapq());
}

// Raises each stepper relative to the lowest adjustment, so that every move goes up or nowhere.
// For {0.3, 0.1, -0.1} the offsets are 0.4, 0.2 and 0: the first stepper moves 0.2 alone, then the
// first two move 0.2 together, and the third is attached without a move.
common::Status ZAdjustHelper::AdjustSteppers(const std::vector<double>& adjustments, double speed) {
  const auto toolhead = TRY(AsZAdjustToolHead(TRY(printer_->LookupObject("toolhead"))));
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(printer_->LookupObject("gcode")));
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The guard keeps the infinity of an empty SliceMin out of the position set at the end.
  const double m = adjustments.empty() ? 0.0 : SliceMin(adjustments);
  struct Entry {
    double offset;
    ZStepperPtr stepper;
  };
  std::vector<Entry> plan;
  std::string msg = "Making the following Z adjustments:";
  for (std::size_t i = 0; i < z_steppers_.size(); ++i) {
    const double r = i < adjustments.size() ? adjustments[i] - m : 0.0;
    plan.push_back({r, z_steppers_[i]});
    msg += common::Sprintf("\n%s = %.6f", z_steppers_[i]->GetName(), r);
  }
  // Without steppers it leaves before anything is reported or detached.
  if (plan.empty()) return common::Ok();
  std::vector<double> pos = toolhead->GetPosition();
  const double start_z = pos[2];
  gcode->RespondInfo(msg, true);
  // Moves queued earlier must be turned into steps while all steppers are still attached, or the
  // detached ones would miss them.
  toolhead->FlushStepGeneration();
  // Every Z stepper stands still unless the plan moves it, the ones beyond the levelled
  // ones included.
  for (const ZStepperPtr& s : z_steppers_) s->SetTrapq(chelper::Trapq{});
  for (const ZStepperPtr& s : idle_z_steppers_) s->SetTrapq(chelper::Trapq{});
  // Largest offset first: a stepper once attached takes part in all later moves, so the one with
  // the farthest to go has to start. Equal offsets keep the stepper order and give a move of zero
  // length.
  std::stable_sort(plan.begin(), plan.end(), [](const Entry& a, const Entry& b) { return a.offset > b.offset; });
  common::Status moved = common::Ok();
  for (std::size_t k = 0; k + 1 < plan.size() && moved; ++k) {
    // Flushed before the next stepper joins, so that the previous move drives only those attached
    // when it was made.
    toolhead->FlushStepGeneration();
    plan[k].stepper->SetTrapq(toolhead->GetTrapq());
    // Adds the gap to the next offset: from 0.4 to 0.2 Z rises by 0.2.
    pos[2] -= plan[k + 1].offset - plan[k].offset;
    moved = toolhead->Move(pos, speed);
    if (moved) moved = toolhead->SetPosition(pos);
  }
  if (!moved) {
    logging::Exceptionf("ZAdjustHelper adjust_steppers");
    toolhead->FlushStepGeneration();
    // A stepper left detached would ignore later Z moves, so all are attached again before the
    // error is returned. Distances already moved are not undone.
    AttachAll(*toolhead);
    return moved;
  }
  toolhead->FlushStepGeneration();
  // The last entry has the smallest offset and needs no move of its own; the loop ends before it,
  // so it is attached here.
  plan.back().stepper->SetTrapq(toolhead->GetTrapq());
  for (const ZStepperPtr& s : idle_z_steppers_) s->SetTrapq(toolhead->GetTrapq());
  // Renames the height without moving. With m = -0.1 the commanded Z becomes start_z + 0.1, and
  // relative to it the raised 0.4, 0.2 and 0 are the requested 0.3, 0.1 and -0.1.
  pos[2] = start_z - m;
  return toolhead->SetPosition(pos);
}

// ---- Status ---------------------------------------------------------------------------

std::shared_ptr<ZAdjustStatus> ZAdjustStatus::New(configfile::Printer& printer) {
  auto st = std::make_shared<ZAdjustStatus>();
  std::weak_ptr<ZAdjustStatus> weak = st;
  // Motors that are switched off no longer hold the levelled position, so the status is reset with
  // them.
  printer.RegisterEventHandler("stepper_enable:motor_off", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->Reset();
    return Done();
  });
  return st;
}

// Hands its argument back so that it can wrap a CheckRetry result in passing; "retry" leaves the
// flag as it was. The reference is valid only as long as the argument.
const std::string& ZAdjustStatus::CheckRetryResult(const std::string& result) {
  if (result == "done") applied_ = true;
  return result;
}

// ---- Retries --------------------------------------------------------------------------

common::Result<std::unique_ptr<RetryHelper>> RetryHelper::New(const configfile::ConfigWrapper& config,
                                                              std::string error_msg_extra) {
  std::unique_ptr<RetryHelper> h(new RetryHelper());
  h->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(config.GetPrinter()->LookupObject("gcode")));
  if (!h->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  h->default_max_retries_ = TRY(config.GetInt("retries", Default(0), Min(0)));
  h->default_retry_tolerance_ = TRY(config.GetFloat("retry_tolerance", Default(0.0), Above(0.0)));
  h->error_msg_extra_ = std::move(error_msg_extra);
  return h;
}

// Takes the limits for one run from the command, falling back to the configured ones, and clears
// the counters; without it a run would go on with the retries and the trend of the last one.
common::Status RetryHelper::Start(gcode::GCodeCommand& gcmd) {
  max_retries_ = static_cast<int>(
      TRY(gcmd.GetIntOpts("RETRIES", default_max_retries_, true, {gcode::Min(0), gcode::Max(30)})));
  retry_tolerance_ = TRY(gcmd.GetFloatDefault("RETRY_TOLERANCE", default_retry_tolerance_, {gcode::Min(0), gcode::Max(1)}));
  current_retry_ = 0;
  previous_.reset();
  increasing_ = 0;
  return common::Ok();
}

common::Result<std::string> RetryHelper::CheckRetry(const std::vector<double>& values) {
  // With no retries allowed the values are neither judged nor reported.
  if (max_retries_ == 0) return std::string("done");
  const double e = Round6(SliceMax(values) - SliceMin(values));
  gcode_->RespondInfo(common::Sprintf("Retries: %d/%d %s: %0.6f tolerance: %0.6f", current_retry_, max_retries_,
                                      value_label_, e, retry_tolerance_),
                      true);
  // A rise counts one up and anything else one down, not below zero, so a single bad pass is
  // forgiven: 0.10, 0.12, 0.11, 0.13, 0.15 counts 1, 0, 1, 2 and aborts at the last. The margin
  // lies below the six-decimal step, so equal spreads never count as a rise.
  if (previous_ && e > *previous_ + 0.0000001) {
    ++increasing_;
  } else if (increasing_ > 0) {
    --increasing_;
  }
  previous_ = e;
  if (increasing_ > 1) {
    return common::Fail(errors::NewCommandError("Retries aborting: %s is increasing. %s", value_label_, error_msg_extra_));
  }
  if (e <= retry_tolerance_) return std::string("done");
  ++current_retry_;
  if (max_retries_ >= current_retry_) return std::string("retry");
  return common::Fail(errors::NewCommandError("Too many retries"));
}

// ---- Four corners -------------------------------------------------------------------------

common::Result<std::vector<double>> CalculateFourPointAdjustments(const std::vector<ProbeResult>& positions,
                                                                  const std::vector<std::pair<double, double>>& z_positions) {
  // Finds the bed height at each Z position by interpolating along the front and rear rows in X,
  // then between the rows in Y. Unlike a plane this follows a twisted bed, and positions outside
  // the probed area are extrapolated.
  if (positions.size() != 4) return common::Fail(common::Error("Four-motor leveling requires four probe points"));
  for (const ProbeResult& p : positions) {
    if (!std::isfinite(p.BedX) || !std::isfinite(p.BedY) || !std::isfinite(p.BedZ)) {
      return common::Fail(common::Error("Probe coordinates must be finite"));
    }
  }
  const ProbeResult &p0 = positions[0], &p1 = positions[1], &p2 = positions[2], &p3 = positions[3];
  // Besides the order of the points this keeps the three divisors below above zero. The rows may
  // start and end at different X, but each must have one Y.
  const bool ordered = std::fabs(p0.BedY - p3.BedY) <= 0.000001 && std::fabs(p1.BedY - p2.BedY) <= 0.000001 &&
                       p3.BedX > p0.BedX && p2.BedX > p1.BedX && p1.BedY > p0.BedY;
  if (!ordered) {
    return common::Fail(
        common::Error("Probe points must follow front-left, rear-left, rear-right, front-right order with parallel rows"));
  }
  std::vector<double> heights;
  for (const auto& [zx, zy] : z_positions) {
    // With heights 0 and 0.4 at X 0 and 100, a position at X -50 gets -0.2 in front; if the rear
    // row gives 0 there, halfway between the rows the height is -0.1.
    const double front = p0.BedZ + (p3.BedZ - p0.BedZ) * (zx - p0.BedX) / (p3.BedX - p0.BedX);
    const double rear = p1.BedZ + (p2.BedZ - p1.BedZ) * (zx - p1.BedX) / (p2.BedX - p1.BedX);
    heights.push_back(front + (rear - front) * (zy - p0.BedY) / (p1.BedY - p0.BedY));
  }
  return heights;
}

}  // namespace zelto::z_tilt
