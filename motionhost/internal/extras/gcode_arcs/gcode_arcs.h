// The arc commands G2 (clockwise) and G3 (counter-clockwise) and the plane selection
// G17/G18/G19. An arc is cut into straight segments, each run as a G1 of the
// coordinate state, so offsets, factors and move transforms apply to arcs as to lines.
//
// An arc is given by its centre (I, J or K, offsets from where it starts; these win when
// R is given too) or by its radius (R: above 0 the short way round, below 0 the long
// way), in absolute or in relative coordinates (G91: the end is given from where the
// arc starts, and its E is relative too, as a line's is). Slicers and CAM tools write
// all of these forms, and a refused arc would end the print at that line.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::gcode_arcs {

// The most segments one arc is cut into: an arc of a huge radius (a mistyped I or J)
// is refused instead of sending millions of moves.
inline constexpr int kMaxArcSegments = 100000;

// One planned arc: its angle, length and segment count, and the segment ends on the
// plane's axes (x, y, z order), made one at a time.
struct ArcPlan {
  double angle = 0;
  double length = 0;
  // The count as planned, before it is cut to an int: above kMaxArcSegments, or not
  // finite, the arc is refused, and `segments` is 0.
  double planned_segments = 0;
  int segments = 0;
  // The end of segment `i`, 1 to `segments`; the last is the target exactly.
  std::array<double, 3> Point(int i) const;

  std::array<double, 3> target{};
  int ap = 0, aq = 1, ah = 2;
  double cp = 0, cq = 0, rp = 0, rq = 0, h0 = 0;
  double theta_per = 0, linear_per = 0;
};

// plane 0: XY (I, J), 1: XZ (I, K), 2: YZ (J, K).
ArcPlan PlanArc(const std::array<double, 3>& start, const std::array<double, 3>& target, double offset_p,
                double offset_q, bool clockwise, int plane, double mm_per_segment);

// How far the chord may exceed the diameter an R gives and still count as a half
// circle: slicers round both ends and the radius to a few decimals.
inline constexpr double kRadiusTolerance = 0.001;

// The centre of an arc from `start` to `target` of radius `radius` on the plane's axes,
// as offsets from the start (P, Q); none when the radius cannot reach the target (also
// when the two are the same point: a radius gives no full circle). A radius above 0
// takes the short way (at most half a circle), below 0 the long way.
std::optional<std::pair<double, double>> CentreFromRadius(const std::array<double, 3>& start,
                                                          const std::array<double, 3>& target, double radius,
                                                          bool clockwise, int plane);

class ArcSupport final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<ArcSupport>> New(const configfile::ConfigWrapper& config);
  int Plane() const { return plane_; }

 private:
  ArcSupport() = default;
  common::Status CmdInner(gcode::GCodeCommand& gcmd, bool clockwise);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<gcode_move::GCodeMove> gcode_move_;
  double mm_per_arc_segment_ = 1.0;
  int plane_ = 0;
};

void Register();

}  // namespace zelto::gcode_arcs
