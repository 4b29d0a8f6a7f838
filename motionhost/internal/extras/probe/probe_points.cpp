/*
 * Visits a list of XY points, measures Z at each and passes all results to a callback, which
 * accepts them or asks for the whole list again by returning "retry". StartProbe picks one of two
 * paths. The automatic one is a loop inside a single probe session. The manual one is driven by
 * callbacks: ManualProbeStart opens a manual probe at one point and returns, and
 * ManualProbeFinalize stores the result and calls it again, the number of stored results being the
 * index of the next point. StartProbe sets the heights, speeds and offsets that the moves on both
 * paths use.
 */
#include "motionhost/internal/extras/probe/probe_points.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::probe {

namespace {

using configfile::Above;
using configfile::Default;

// Each "x, y" entry of the option as a pair; an entry of another shape is a format
// error of the section.
common::Result<std::vector<ProbePoint>> ConvertPoints(const value::Value& lists, const std::string& section) {
  std::vector<ProbePoint> out;
  // A value that is not a list gives no points rather than an error; whether that is enough is
  // left to MinimumPoints.
  if (!lists.IsList()) return out;
  for (const auto& entry : lists.AsList()) {
    if (!entry.IsList() || entry.AsList().size() != 2 || !entry.AsList()[0].IsNumber() ||
        !entry.AsList()[1].IsNumber()) {
      return common::Fail(errors::NewConfigError("Option 'points' in section '%s' has wrong format", section));
    }
    out.emplace_back(entry.AsList()[0].AsNumber(), entry.AsList()[1].AsNumber());
  }
  return out;
}

}  // namespace

common::Result<std::shared_ptr<ProbePointsHelper>> ProbePointsHelper::New(
    const configfile::ConfigWrapper& config, PointsFinalizeFn finalize,
    std::optional<std::vector<ProbePoint>> default_points) {
  std::shared_ptr<ProbePointsHelper> h(new ProbePointsHelper());
  h->printer_ = config.GetPrinter();
  h->finalize_ = std::move(finalize);
  h->name_ = config.GetName();
  if (default_points) h->probe_points_ = *default_points;
  auto gobj = TRY(h->printer_->LookupObject("gcode"));
  h->gcode_ = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (h->gcode_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // Points in the section take precedence over the caller's defaults; the option is left unread
  // only when there are defaults and the section does not set it.
  if (!default_points || config.GetFileConfig().HasOption(config.GetName(), "points")) {
    // A mistyped number names its option and section, as every other option's does.
    const configfile::ValueParser number = [section = h->name_](
                                               const std::string& text) -> common::Result<value::Value> {
      auto f = configfile::ParseFloatText(text);
      if (!f) {
        return common::Fail(errors::NewConfigError("Unable to parse option '%s' in section '%s'", "points", section));
      }
      return value::Value(*f);
    };
    // Newlines separate the points and commas the two numbers within one, so "10, 20" and "30, 40"
    // on two lines become (10, 20) and (30, 40).
    auto lists = TRY(config.GetLists("points", configfile::Seps({",", "\n"}), configfile::Parser(number),
                                     configfile::Count(2)));
    h->probe_points_ = TRY(ConvertPoints(lists, h->name_));
  }
  h->default_horizontal_move_z_ = TRY(config.GetFloat("horizontal_move_z", Default(5.0)));
  h->speed_ = TRY(config.GetFloat("speed", Default(50.0), Above(0.0)));
  // These are starting values only: StartProbe sets both again for every run, from the SPEED
  // parameter and the probe's lift speed.
  h->travel_speed_ = h->speed_;
  h->lift_speed_ = h->speed_;
  return h;
}

common::Status ProbePointsHelper::MinimumPoints(std::size_t n) const {
  if (probe_points_.size() < n) {
    return common::Fail(errors::NewConfigError("Need at least %d probe points for %s", n, name_));
  }
  return common::Ok();
}

// The new list is stored before its size is checked, so it stays in place even when the check
// reports an error.
common::Status ProbePointsHelper::UpdateProbePoints(std::vector<ProbePoint> points, std::size_t n) {
  probe_points_ = std::move(points);
  return MinimumPoints(n);
}

// Moves only Z, leaving X and Y where they are. The first raise of a round uses the general speed,
// since it does not lift off a point just probed; the later ones use the lift speed.
common::Status ProbePointsHelper::RaiseTool(bool first) {
  const double speed = first ? speed_ : lift_speed_;
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  return toolhead->ManualMove({std::nullopt, std::nullopt, horizontal_move_z_}, speed);
}

// Moves only X and Y, so RaiseTool has to come first. The index is not checked here; both callers
// compare it with the number of points beforehand.
common::Status ProbePointsHelper::MoveNext(std::size_t i) {
  double x = probe_points_[i].first, y = probe_points_[i].second;
  // Puts the probe rather than the nozzle over the point: for a point at X 100 and an X offset of
  // -20 the toolhead goes to X 120. On the manual path the offsets are zero, so the nozzle itself
  // goes to the point.
  if (use_offsets_) {
    x -= probe_offsets_[0];
    y -= probe_offsets_[1];
  }
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  return toolhead->ManualMove({x, y}, travel_speed_);
}

// Returns true when the run is finished. Only the exact string "retry" asks for another round;
// every other verdict counts as done.
common::Result<bool> ProbePointsHelper::InvokeCallback(const std::vector<ProbeResult>& results) {
  auto thobj = TRY(printer_->LookupObject("toolhead"));
  auto toolhead = TRY(manual_probe::AsManualProbeToolHead(thobj));
  // Every queued move reaches the planner before the results are evaluated.
  (void)toolhead->GetLastMoveTime();
  auto verdict = finalize_(results);
  if (!verdict) return common::Fail(verdict.error());
  return *verdict != "retry";
}

common::Status ProbePointsHelper::StartProbe(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(manual_probe::VerifyNoManualProbe(*printer_));
  travel_speed_ = TRY(gcmd.GetFloatDefault("SPEED", speed_, {gcode::Above(0.)}));
  auto probe_obj = printer_->LookupObjectDefault("probe", nullptr);
  std::string method = gcmd.GetDefault("METHOD", "automatic");
  // Makes METHOD case-insensitive. The unsigned char parameter matters because tolower is
  // undefined for negative values other than EOF.
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
  horizontal_move_z_ = TRY(gcmd.GetFloatDefault("HORIZONTAL_MOVE_Z", default_horizontal_move_z_));
  auto* probe = dynamic_cast<Probe*>(probe_obj.get());
  // A missing probe object and one that does not implement Probe both end up as null here, so
  // points can still be measured by hand. The stored results are cleared because their number
  // selects the point to start with.
  if (probe == nullptr || method == "manual") {
    lift_speed_ = speed_;
    probe_offsets_ = {0, 0, 0};
    manual_results_.clear();
    return ManualProbeStart();
  }
  const ProbeParams params = TRY(probe->GetProbeParams(&gcmd));
  lift_speed_ = params.LiftSpeed;
  probe_offsets_ = probe->GetOffsets(&gcmd);
  // The probe triggers with the nozzle at z_offset, so travelling lower would drag a triggered
  // probe along. With a z_offset of 6 the default height of 5 is refused.
  if (horizontal_move_z_ < probe_offsets_[2]) {
    return common::Fail(errors::NewCommandError("horizontal_move_z can't be less than probe's z_offset"));
  }
  ProbeSessionPtr session = TRY(probe->StartProbeSession(gcmd));
  std::size_t i = 0;
  // With three points the loop raises, moves and probes for i = 0, 1 and 2; the fourth pass raises
  // the tool once more and evaluates. The tool is therefore clear of the bed before the callback
  // runs, and a retry goes on to point 0 without a second raise.
  for (;;) {
    RETURN_IF_ERROR(RaiseTool(i == 0));
    if (i >= probe_points_.size()) {
      std::vector<ProbeResult> results;
      for (const auto& r : session->PullProbedResults()) results.push_back(ConcreteResult(r));
      const bool done = TRY(InvokeCallback(results));
      // Without points there is nothing to probe again: a retry ends the run as well.
      if (done || probe_points_.empty()) return session->EndProbeSession();
      i = 0;
    }
    RETURN_IF_ERROR(MoveNext(i));
    RETURN_IF_ERROR(session->RunProbe(gcmd));
    ++i;
  }
}

// Handles one step of the manual run: raise, evaluate if every point has a result, otherwise go to
// the next point and open a manual probe there. It returns without waiting for the user; the run
// continues in ManualProbeFinalize.
common::Status ProbePointsHelper::ManualProbeStart() {
  RETURN_IF_ERROR(RaiseTool(manual_results_.empty()));
  if (manual_results_.size() >= probe_points_.size()) {
    const bool done = TRY(InvokeCallback(manual_results_));
    if (done || probe_points_.empty()) return common::Ok();
    // Emptying the results sets the index back to 0, so a retry starts again at the first point.
    manual_results_.clear();
  }
  RETURN_IF_ERROR(MoveNext(manual_results_.size()));
  gcode::GCodeCommand gcmd = gcode_->CreateGcodeCommand("", "", {});
  // The callback holds the helper weakly, so a pending manual probe does not keep it alive; a
  // result that arrives after it is gone is ignored.
  std::weak_ptr<ProbePointsHelper> weak = shared_from_this();
  auto session = manual_probe::NewManualProbeHelper(*printer_, gcmd, [weak](const std::optional<ProbeResult>& r) {
    if (auto self = weak.lock()) self->ManualProbeFinalize(r);
  });
  if (!session) return common::Fail(session.error());
  return common::Ok();
}

void ProbePointsHelper::ManualProbeFinalize(const std::optional<ProbeResult>& result) {
  // No result means that the manual probe ended without a position. The run stops there and the
  // finalize callback is not called; the points measured so far are dropped by the next manual
  // StartProbe.
  if (!result) return;
  manual_results_.push_back(*result);
  common::Status st;
  // This callback returns nothing, so there is no caller to hand an error to. Exceptions are
  // turned into a status, and both kinds of failure end up in the log.
  try {
    st = ManualProbeStart();
  } catch (...) {
    st = common::Fail(common::ErrorFromException(std::current_exception()));
  }
  if (!st) {
    logging::Exceptionf("manual probe point");
    logging::Errorf("%s", st.error().Message());
  }
}

}  // namespace zelto::probe
