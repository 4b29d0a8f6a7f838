/*
 * Turns a G2 or G3 line into a run of short G1 moves. The command handler reads the current
 * position and modes from the coordinate state, works out the target and the centre (from the
 * offsets, or through CentreFromRadius), and has PlanArc reduce the arc to a start radius, a turn
 * and a rise per segment. It then takes the segment ends one by one from ArcPlan::Point and hands
 * each to the coordinate state as a G1. The selected plane is the one piece of state kept between
 * commands; the geometry functions depend on their arguments alone.
 */
#include "motionhost/internal/extras/gcode_arcs/gcode_arcs.h"

#include <cmath>
#include <numbers>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/gcode_direct.h"

namespace zelto::gcode_arcs {
namespace {

// The plane's first, second and linear axis.
constexpr int kPlaneAxes[3][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}};

}  // namespace

// `plane` must be 0 to 2 and `mm_per_segment` above 0. The offsets run from the start to the
// centre, so their negatives are the radius vector at the start. For (10, 0) to (0, 10) with
// offset (-10, 0) the centre is (0, 0), the vectors are (10, 0) and (0, 10), and the angle is
// atan2(100, 0), a quarter turn.
ArcPlan PlanArc(const std::array<double, 3>& start, const std::array<double, 3>& target, double offset_p,
                double offset_q, bool clockwise, int plane, double mm_per_segment) {
  const int ap = kPlaneAxes[plane][0], aq = kPlaneAxes[plane][1], ah = kPlaneAxes[plane][2];
  const double p0 = start[ap], q0 = start[aq], h0 = start[ah];
  const double p1 = target[ap], q1 = target[aq], h1 = target[ah];
  const double cp = p0 + offset_p, cq = q0 + offset_q;
  const double rp = -offset_p, rq = -offset_q;
  const double tp = p1 - cp, tq = q1 - cq;
  // Cross and dot product give the signed angle between the two radius vectors, at most half a
  // turn either way. The next two lines bring it to the asked direction: a quarter turn stays pi/2
  // counter-clockwise and becomes -1.5 pi clockwise.
  double angle = std::atan2(rp * tq - rq * tp, rp * tp + rq * tq);
  if (angle < 0) angle += 2 * std::numbers::pi;
  if (clockwise) angle -= 2 * std::numbers::pi;
  // With start and target at the same point of the plane, an angle of 0 stands for a full turn.
  // The linear axis is left out of the test, so a helix of one whole turn counts too.
  if (angle == 0 && p0 == p1 && q0 == q1) angle = 2 * std::numbers::pi;

  const double linear = h1 - h0;
  const double radius = std::hypot(offset_p, offset_q);
  const double flat = angle * radius;
  // `flat` is negative for a clockwise arc. A quarter turn of radius 10 is 15.7 mm, and with 20 mm
  // of rise it is hypot(15.7, 20) = 25.4 mm.
  const double length = linear == 0 ? std::fabs(flat) : std::hypot(flat, linear);
  // Rounding down makes segments slightly longer than asked rather than shorter: 15.7 mm at 1 mm
  // gives 15 segments. The minimum of 1 keeps a tiny arc as one move and the divisions below away
  // from 0.
  const double segments = std::max(1.0, std::floor(length / mm_per_segment));

  ArcPlan plan;
  plan.angle = angle;
  plan.length = length;
  plan.planned_segments = segments;
  // Tested while still a double, because converting a value that does not fit an int is undefined.
  plan.segments = std::isfinite(segments) && segments <= kMaxArcSegments ? static_cast<int>(segments) : 0;
  plan.target = target;
  plan.ap = ap;
  plan.aq = aq;
  plan.ah = ah;
  plan.cp = cp;
  plan.cq = cq;
  plan.rp = rp;
  plan.rq = rq;
  plan.h0 = h0;
  plan.theta_per = angle / segments;
  plan.linear_per = linear / segments;
  return plan;
}

// For (10, 0) to (0, 10) with R 10, counter-clockwise: half the chord is 7.07, so `h` is 7.07 too.
// The middle of the chord is at (-5, 5) from the start, and going `h` to the left adds (-5, -5),
// which gives the offsets (-10, 0).
std::optional<std::pair<double, double>> CentreFromRadius(const std::array<double, 3>& start,
                                                          const std::array<double, 3>& target, double radius,
                                                          bool clockwise, int plane) {
  const int ap = kPlaneAxes[plane][0], aq = kPlaneAxes[plane][1];
  const double dp = target[ap] - start[ap], dq = target[aq] - start[aq];
  const double chord = std::hypot(dp, dq);
  const double r = std::fabs(radius);
  const double half = chord / 2;
  // The comparisons are written negated so that a NaN, which fails every comparison, ends here as
  // well. A radius short of half the chord but within the tolerance passes, and `h` is then 0: the
  // centre is the middle of the chord.
  if (!(chord > 0) || !std::isfinite(chord) || !(half <= r + kRadiusTolerance)) return std::nullopt;
  // The centre lies on the chord's perpendicular bisector, `h` from the chord: on the
  // left of the way from start to target for a counter-clockwise arc the short way, on
  // the right for a clockwise one; the long way takes the other side.
  const double h = r > half ? std::sqrt((r - half) * (r + half)) : 0.0;
  // The two signs multiply, so clockwise the long way has the same centre as counter-clockwise the
  // short way.
  const double side = (clockwise ? -1.0 : 1.0) * (radius > 0 ? 1.0 : -1.0);
  // The chord's unit vector turned a quarter counter-clockwise.
  const double left_p = -dq / chord, left_q = dp / chord;
  return std::pair{dp / 2 + side * h * left_p, dq / 2 + side * h * left_q};
}

// Turns the start's radius vector by the angle of `i` segments. Each point is worked out from the
// start, not from the point before, so rounding errors do not add up. The last segment also takes
// up any difference when the target is not quite on the circle.
std::array<double, 3> ArcPlan::Point(int i) const {
  if (i >= segments) return target;
  const double theta = theta_per * i;
  const double c = std::cos(theta), s = std::sin(theta);
  std::array<double, 3> pt{};
  pt[ap] = cp + rp * c - rq * s;
  pt[aq] = cq + rp * s + rq * c;
  pt[ah] = h0 + linear_per * i;
  return pt;
}

// The handlers hold a weak pointer, since this object owns a share of the dispatcher that keeps
// them; a strong one would form a cycle. A command that arrives after the object is gone does
// nothing and succeeds.
common::Result<std::shared_ptr<ArcSupport>> ArcSupport::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<ArcSupport> arcs(new ArcSupport());
  arcs->printer_ = config.GetPrinter();
  // Must be above 0: PlanArc divides by it.
  arcs->mm_per_arc_segment_ = TRY(config.GetFloat("resolution", configfile::Default(1.0), configfile::Above(0.0)));
  auto gm_obj = TRY(arcs->printer_->LoadObject(config, "gcode_move"));
  arcs->gcode_move_ = std::dynamic_pointer_cast<gcode_move::GCodeMove>(gm_obj);
  if (!arcs->gcode_move_) return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
  arcs->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(arcs->printer_->LookupObject("gcode")));
  if (!arcs->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  std::weak_ptr<ArcSupport> weak = arcs;
  auto with = [weak](auto fn) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? fn(*self, g) : common::Ok();
    };
  };
  RETURN_IF_ERROR(arcs->gcode_->RegisterCommand("G2", with([](ArcSupport& a, gcode::GCodeCommand& g) {
                                                  return a.CmdInner(g, true);
                                                })));
  RETURN_IF_ERROR(arcs->gcode_->RegisterCommand("G3", with([](ArcSupport& a, gcode::GCodeCommand& g) {
                                                  return a.CmdInner(g, false);
                                                })));
  // Planes 0, 1 and 2 become G17, G18 and G19. `plane` is captured by value, so each handler keeps
  // its own number after the loop.
  for (int plane = 0; plane < 3; ++plane) {
    RETURN_IF_ERROR(arcs->gcode_->RegisterCommand(
        "G1" + std::to_string(7 + plane), with([plane](ArcSupport& a, gcode::GCodeCommand&) -> common::Status {
          a.plane_ = plane;
          return common::Ok();
        })));
  }
  return arcs;
}

// Every parameter is read and the arc is planned before the first G1 runs, so a line refused for
// its parameters moves nothing. An error from a G1 ends the arc there, with the earlier segments
// already run.
common::Status ArcSupport::CmdInner(gcode::GCodeCommand& gcmd, bool clockwise) {
  const value::Value status = gcode_move_->GetStatus(0);
  const value::Value* absolute = status.Find("absolute_coordinates");
  const bool relative = absolute == nullptr || !absolute->IsBool() || !absolute->AsBool();
  const value::Value* found = status.Find("gcode_position");
  const value::Value pos = found != nullptr ? found->Plain() : value::Value();
  if (!pos.IsList() || pos.AsList().size() < 4) {
    return common::Fail(gcmd.Errorf("Internal error: gcode position is missing"));
  }
  double current[4];
  for (std::size_t i = 0; i < 4; ++i) current[i] = pos.AsList()[i].AsNumber();
  const value::Value* abs_e = status.Find("absolute_extrude");
  // Under G91 the extrusion is relative whatever M82 said, as a line's is.
  const bool absolute_extrude = !relative && abs_e != nullptr && abs_e->IsBool() && abs_e->AsBool();

  const std::array<double, 3> start{current[0], current[1], current[2]};
  std::array<double, 3> target{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string_view letter = std::string_view("XYZ").substr(k, 1);
    // An axis missing from the line stays where it is in both modes.
    target[k] = relative ? current[k] + TRY(gcmd.GetFloatDefault(letter, 0.0))
                         : TRY(gcmd.GetFloatDefault(letter, current[k]));
  }
  const auto radius = TRY(gcmd.GetFloatOptional("R"));
  const double i_off = TRY(gcmd.GetFloatDefault("I", 0.0));
  const double j_off = TRY(gcmd.GetFloatDefault("J", 0.0));
  double op = i_off, oq = j_off;
  if (plane_ == 1) {
    oq = TRY(gcmd.GetFloatDefault("K", 0.0));
  } else if (plane_ == 2) {
    op = j_off;
    oq = TRY(gcmd.GetFloatDefault("K", 0.0));
  }
  // The centre, where the line gives it, places the arc exactly; a radius stands in for
  // it otherwise.
  if (op == 0 && oq == 0) {
    // Offsets that are both 0 count as not given, so "I0 J0" without R ends here.
    if (!radius) return common::Fail(gcmd.Errorf("G2/G3 requires IJ, IK or JK parameters"));
    const auto centre = CentreFromRadius(start, target, *radius, clockwise, plane_);
    if (!centre) return common::Fail(gcmd.Errorf("G2/G3 arc of radius %.6g cannot reach its end point", *radius));
    op = centre->first;
    oq = centre->second;
  }

  const ArcPlan plan = PlanArc(start, target, op, oq, clockwise, plane_, mm_per_arc_segment_);
  if (plan.segments == 0) {
    // Reports the planned count, as `segments` is 0 for a refused arc.
    return common::Fail(gcmd.Errorf("G2/G3 arc of %.0f segments exceeds the limit of %d segments",
                                    plan.planned_segments, kMaxArcSegments));
  }
  const auto e = TRY(gcmd.GetFloatOptional("E"));
  double e_base = 0, e_per_segment = 0;
  // The extrusion is spread evenly. From E 5 to an absolute E8 over 15 segments each adds 0.2, and
  // the G1s say 5.2, 5.4 and so on to 8; a relative E3 gives 0.2 on each.
  if (e) {
    e_base = absolute_extrude ? current[3] : 0.0;
    e_per_segment = (*e - e_base) / static_cast<double>(plan.segments);
  }
  const auto f = TRY(gcmd.GetFloatOptional("F"));
  // In relative coordinates each segment goes from where the one before it ended.
  std::array<double, 3> from = start;
  for (int i = 1; i <= plan.segments; ++i) {
    const std::array<double, 3> pt = plan.Point(i);
    const auto coordinate = [&](std::size_t k) { return webhooks::PyValueString(relative ? pt[k] - from[k] : pt[k]); };
    gcode::Params params{{"X", coordinate(0)}, {"Y", coordinate(1)}, {"Z", coordinate(2)}};
    from = pt;
    // Without any extrusion the E word is left out altogether.
    if (e_per_segment != 0) {
      if (absolute_extrude) e_base += e_per_segment;
      params["E"] = webhooks::PyValueString(absolute_extrude ? e_base : e_per_segment);
    }
    if (f) params["F"] = webhooks::PyValueString(*f);
    gcode::GCodeCommand g1 = gcode_->CreateGcodeCommand("G1", "G1", std::move(params));
    // Calls the G1 handler directly, in the same modes as the arc line, which is why the words are
    // made absolute or relative to match.
    RETURN_IF_ERROR(gcode_move_->CmdG1(g1));
  }
  return common::Ok();
}

// Fills the loader for the plain section name; the null one is for sections of the form
// "gcode_arcs NAME".
void Register() {
  printer::RegisterModule("gcode_arcs",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(ArcSupport::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::gcode_arcs
