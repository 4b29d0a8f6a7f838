/*
 * Levels a four-motor gantry from four probed heights. The command resets the status, starts the
 * retry rule and begins probing; the probe helper then calls ProbeFinalize with the results of
 * each pass. That function fits lines through the heights, reads them off at the gantry corners,
 * moves the motors towards the average and returns the retry verdict to the probe helper. Points
 * must come in the order front-left, rear-left, rear-right, front-right, because the lines pair
 * them by index.
 */
#include "motionhost/internal/extras/quad_gantry_level/quad_gantry_level.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/z_tilt/z_tilt.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::quad_gantry_level {

namespace {

using configfile::Above;
using configfile::Default;

// A line as its slope and intercept, through two points.
struct Line {
  double slope = 0, intercept = 0;
  double At(double x) const { return intercept + slope * x; }
  std::vector<double> Text() const { return {slope, intercept}; }
};

Line Through(double x1, double y1, double x2, double y2) {
  // Equal heights give a flat line without dividing. Otherwise, (0, 5.2) and (300, 5.05) give
  // slope -0.0005 and intercept 5.2.
  if (y1 == y2) return {0, y1};
  const double slope = (y2 - y1) / (x2 - x1);
  return {slope, y1 - x1 * slope};
}

}  // namespace

common::Result<std::shared_ptr<QuadGantryLevel>> QuadGantryLevel::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<QuadGantryLevel> q(new QuadGantryLevel());
  q->printer_ = config.GetPrinter();
  q->retry_helper_ = TRY(z_tilt::RetryHelper::New(config, "Possibly Z motor numbering is wrong"));
  q->max_adjust_ = TRY(config.GetFloat("max_adjust", Default(4.0), Above(0.0)));
  q->horizontal_move_z_ = TRY(config.GetFloat("horizontal_move_z", Default(5.0)));
  // The module owns the probe helper, so a strong reference in the helper's callback would form a
  // cycle and neither would be freed.
  std::weak_ptr<QuadGantryLevel> weak = q;
  q->probe_helper_ = TRY(probe::ProbePointsHelper::New(
      config,
      [weak](const std::vector<ProbeResult>& results) -> common::Result<std::string> {
        auto self = weak.lock();
        if (!self) return std::string();
        return self->ProbeFinalize(results);
      },
      std::nullopt));
  if (q->probe_helper_->GetProbePoints().size() != 4) {
    return common::Fail(errors::NewConfigError("Need exactly 4 probe points for quad_gantry_level"));
  }
  q->z_status_ = z_tilt::ZAdjustStatus::New(*q->printer_);
  q->z_helper_ = z_tilt::ZAdjustHelper::New(config, 4);
  q->gantry_corners_ = TRY(z_tilt::ReadPairs(config, "gantry_corners"));
  // Only the first two corners are used, as opposite ends of a rectangle. Further entries are
  // accepted and ignored.
  if (q->gantry_corners_.size() < 2) {
    return common::Fail(errors::NewConfigError("quad_gantry_level requires at least two gantry_corners"));
  }
  q->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(q->printer_->LookupObject("gcode")));
  if (!q->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(q->gcode_->RegisterCommand(
      "QUAD_GANTRY_LEVEL",
      [weak](gcode::GCodeCommand& g) {
        auto self = weak.lock();
        return self ? self->CmdQuadGantryLevel(g) : common::Ok();
      },
      {gcode::Desc("Conform a moving, twistable gantry to the shape of a stationary bed")}));
  return q;
}

common::Status QuadGantryLevel::CmdQuadGantryLevel(gcode::GCodeCommand& gcmd) {
  // Clears the result of an earlier run first, so a run that fails does not go on reporting
  // applied.
  z_status_->Reset();
  RETURN_IF_ERROR(retry_helper_->Start(gcmd));
  return probe_helper_->StartProbe(gcmd);
}

common::Result<std::string> QuadGantryLevel::ProbeFinalize(const std::vector<ProbeResult>& results) {
  if (results.size() != 4) return common::Fail(errors::NewCommandError("quad_gantry_level requires four probe points"));
  std::vector<double> h;
  std::string points;
  for (std::size_t i = 0; i < 4; ++i) {
    // Turns a bed height into a height seen from the gantry: with a move height of 5, a BedZ of
    // -0.2 gives 5.2.
    h.push_back(horizontal_move_z_ - results[i].BedZ);
    points += common::Sprintf("%s%d: %.6f", i == 0 ? "" : " ", i, h[i]);
  }
  gcode_->RespondInfo(common::Sprintf("Gantry-relative probe points:\n%s\n", points), true);
  const ProbeResult &p0 = results[0], &p1 = results[1], &p2 = results[2], &p3 = results[3];
  // f1 runs along X through the front points, f2 through the rear ones.
  const Line f1 = Through(p0.BedX, h[0], p3.BedX, h[3]);
  const Line f2 = Through(p1.BedX, h[1], p2.BedX, h[2]);
  logging::Infof("quad_gantry_level f1: %v, f2: %v", f1.Text(), f2.Text());
  const auto [c0x, c0y] = gantry_corners_[0];
  const auto [c1x, c1y] = gantry_corners_[1];
  // af runs along Y at the first corner's X, bf at the second's. Both use the Y of points 0 and 1,
  // so points 3 and 2 are taken to share those Y values. Corners outside the probed area are
  // extrapolated.
  const Line af = Through(p0.BedY, f1.At(c0x), p1.BedY, f2.At(c0x));
  const Line bf = Through(p0.BedY, f1.At(c1x), p1.BedY, f2.At(c1x));
  logging::Infof("quad_gantry_level af: %v, bf: %v", af.Text(), bf.Text());
  // Motor order is z front-left, z1 rear-left, z2 rear-right, z3 front-right, the same order as
  // the points.
  const std::vector<double> z = {af.At(c0y), af.At(c1y), bf.At(c1y), bf.At(c0y)};
  gcode_->RespondInfo(common::Sprintf("Actuator Positions:\nz: %06f z1: %06f z2: %06f z3: %06f", z[0], z[1], z[2], z[3]),
                      true);
  const double average = (z[0] + z[1] + z[2] + z[3]) * 0.25;
  gcode_->RespondInfo(common::Sprintf("Average: %0.6f", average), true);
  std::vector<double> adjust;
  double largest = 0;
  for (double zi : z) {
    adjust.push_back(average - zi);
    // A motor may have to move down as far as up: the limit is on the magnitude.
    largest = std::max(largest, std::fabs(adjust.back()));
  }
  // Checked before any motor moves. An adjustment equal to the limit passes.
  if (largest > max_adjust_) {
    return common::Fail(errors::NewCommandError(
        "Aborting quad_gantry_level required adjustment %0.6f is greater than max_adjust %0.6f", largest, max_adjust_));
  }
  RETURN_IF_ERROR(z_helper_->AdjustSteppers(adjust, probe_helper_->GetLiftSpeed()));
  // Judges the heights probed before this pass's move, so the effect of the adjustment is seen
  // only by the next pass.
  const std::string verdict = TRY(retry_helper_->CheckRetry(h));
  return z_status_->CheckRetryResult(verdict);
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(QuadGantryLevel::New(config));
}

// Fills the first loader slot, for a plain section; pwm_tool fills the second, for named ones.
void Register() { printer::RegisterModule("quad_gantry_level", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::quad_gantry_level
