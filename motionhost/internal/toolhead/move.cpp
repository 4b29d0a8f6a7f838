#include "motionhost/internal/toolhead/move.h"

#include <algorithm>
#include <cmath>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::toolhead {

namespace {

// Below this x-y-z length a move is treated as extruder-only.
constexpr double kMinKinematicLength = 0.000000001;

}  // namespace

Move NewMove(MoveToolHead* toolhead, const std::vector<double>& start, const std::vector<double>& end, double speed) {
  Move m;
  BuildMove(m, toolhead, start, end, speed);
  return m;
}

void BuildMove(Move& m, MoveToolHead* toolhead, const std::vector<double>& start, const std::vector<double>& end,
               double speed) {
  m.Toolhead = toolhead;
  const PlannerLimits& limits = toolhead->MoveLimits();
  const std::size_t n = std::max<std::size_t>(start.size(), 3);
  if (end.size() == start.size() && n == start.size()) {
    // The usual move: start and end of the same length, x, y and z included. One pass
    // sets all three lists, where copying each list and then filling the differences
    // took a copy call and two more loops, more work than the rest of the move.
    m.StartPosV.SetSizeUnset(n);
    m.EndPosV.SetSizeUnset(n);
    m.AxesDV.SetSizeUnset(n);
    double* const sp = m.StartPosV.data();
    double* const ep = m.EndPosV.data();
    double* const dp = m.AxesDV.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double s = start[i], e = end[i];
      sp[i] = s;
      ep[i] = e;
      dp[i] = e - s;
    }
  } else {
    m.StartPosV.assign(start.begin(), start.end());
    if (m.StartPosV.size() < 3) m.StartPosV.resize(3, 0.0);
    m.EndPosV.assign(end.begin(), end.end());
    // A short end list would leave coordinates without a target; hold them still.
    for (std::size_t i = m.EndPosV.size(); i < m.StartPosV.size(); ++i) m.EndPosV.push_back(m.StartPosV[i]);
    m.AxesDV.resize(n);
    for (std::size_t i = 0; i < n; ++i) m.AxesDV[i] = m.EndPosV[i] - m.StartPosV[i];
  }
  m.Accel = limits.max_accel;
  m.JunctionDeviation = limits.junction_deviation;
  m.IsKinematicMove = true;
  m.NextJunctionV2 = kNoJunctionLimitV2;
  double velocity = std::min(speed, limits.max_velocity);

  // The lists' storage is read once: through operator[] every access asked again whether
  // the list is inline, since a store to one entry might have changed that as far as the
  // compiler knows.
  double* const dv = m.AxesDV.data();
  m.MoveDV = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);

  double inv_move_d;
  if (m.MoveDV < kMinKinematicLength) {
    // Extruder-only: the head stays where it is.
    for (std::size_t i = 0; i < 3; ++i) {
      m.EndPosV[i] = m.StartPosV[i];
      dv[i] = 0.0;
    }
    double extra = 0.0;
    for (std::size_t i = 3; i < n; ++i) extra = std::max(extra, std::fabs(dv[i]));
    m.MoveDV = extra;
    m.Accel = kExtrudeOnlyAccel;
    m.IsKinematicMove = false;
    velocity = speed;
    inv_move_d = m.MoveDV != 0.0 ? 1.0 / m.MoveDV : 0.0;
  } else {
    inv_move_d = 1.0 / m.MoveDV;
  }
  m.AxesRV.SetSizeUnset(n);
  double* const rv = m.AxesRV.data();
  for (std::size_t i = 0; i < n; ++i) rv[i] = dv[i] * inv_move_d;

  m.MinMoveT = m.MoveDV / velocity;
  m.MaxStartV2 = 0.0;
  m.MaxCruiseV2 = velocity * velocity;
  m.DeltaV2 = m.Accel * 2.0 * m.MoveDV;
  m.MaxMcrStartV2 = 0.0;
  m.McrDeltaV2 = 2.0 * m.MoveDV * limits.mcr_pseudo_accel;
}

void Move::LimitSpeed(double speed, double accel) {
  const double speed2 = speed * speed;
  if (speed2 < MaxCruiseV2) {
    MaxCruiseV2 = speed2;
    MinMoveT = MoveDV / speed;
  }
  Accel = std::min(Accel, accel);
  DeltaV2 = 2.0 * MoveDV * Accel;
  McrDeltaV2 = std::min(McrDeltaV2, DeltaV2);
}

void Move::LimitNextJunctionSpeed(double speed) { NextJunctionV2 = std::min(NextJunctionV2, speed * speed); }

void Move::CalcJunction(const Move& prev) {
  if (!IsKinematicMove || !prev.IsKinematicMove) return;
  // Pairwise minima in the order of the list: the same choice among equal values as a
  // minimum over the list, without the list's round trip through memory.
  double max_start_v2 =
      std::min(std::min(std::min(MaxCruiseV2, prev.MaxCruiseV2), prev.NextJunctionV2), prev.MaxStartV2 + prev.DeltaV2);
  if (Toolhead != nullptr) {
    const auto& axes = Toolhead->MoveExtraAxes();
    for (std::size_t i = 0; i < axes.size(); ++i) {
      max_start_v2 = std::min(max_start_v2, axes[i]->CalcJunction(prev, *this, static_cast<int>(i) + 3));
    }
  }
  const double* const rv = AxesRV.data();
  const double* const prev_rv = prev.AxesRV.data();
  const double junction_cos_theta = -(rv[0] * prev_rv[0] + rv[1] * prev_rv[1] + rv[2] * prev_rv[2]);
  const double sin_theta_d2 = std::sqrt(std::max(0.5 * (1.0 - junction_cos_theta), 0.0));
  const double cos_theta_d2 = std::sqrt(std::max(0.5 * (1.0 + junction_cos_theta), 0.0));
  const double one_minus_sin_theta_d2 = 1.0 - sin_theta_d2;
  if (one_minus_sin_theta_d2 > 0.0 && cos_theta_d2 > 0.0) {
    const double r_jd = sin_theta_d2 / one_minus_sin_theta_d2;
    const double quarter_tan_theta_d2 = (0.25 * sin_theta_d2) / cos_theta_d2;
    max_start_v2 = std::min(max_start_v2, Accel * (JunctionDeviation * r_jd));
    max_start_v2 = std::min(max_start_v2, prev.Accel * (prev.JunctionDeviation * r_jd));
    max_start_v2 = std::min(max_start_v2, DeltaV2 * quarter_tan_theta_d2);
    max_start_v2 = std::min(max_start_v2, prev.DeltaV2 * quarter_tan_theta_d2);
  }
  MaxStartV2 = max_start_v2;
  MaxMcrStartV2 = std::min(max_start_v2, prev.MaxMcrStartV2 + prev.McrDeltaV2);
}

Move::Trapezoid Move::CalcTrapezoid(double startV2, double cruiseV2, double endV2) const {
  const double half_inv_accel = 0.5 / Accel;
  const double accel_d = (cruiseV2 - startV2) * half_inv_accel;
  const double decel_d = (cruiseV2 - endV2) * half_inv_accel;
  const double cruise_d = MoveDV - accel_d - decel_d;
  Trapezoid t;
  t.start_v = std::sqrt(startV2);
  t.cruise_v = std::sqrt(cruiseV2);
  t.end_v = std::sqrt(endV2);
  t.accel_t = accel_d / ((t.start_v + t.cruise_v) * 0.5);
  t.cruise_t = cruise_d / t.cruise_v;
  t.decel_t = decel_d / ((t.end_v + t.cruise_v) * 0.5);
  return t;
}

void Move::SetJunction(double startV2, double cruiseV2, double endV2) {
  const Trapezoid t = CalcTrapezoid(startV2, cruiseV2, endV2);
  StartV = t.start_v;
  CruiseV = t.cruise_v;
  EndV = t.end_v;
  AccelT = t.accel_t;
  CruiseT = t.cruise_t;
  DecelT = t.decel_t;
}

common::Error Move::MoveError(std::optional<std::string_view> msg) const {
  return Error(msg.value_or("Move out of range"));
}

common::Error Move::Error(std::string_view msg) const {
  const std::string kin = Toolhead != nullptr ? Toolhead->MoveKinematicsName() : std::string();
  logging::Warningf("Rejected move: reason=%s start=%v end=%v kinematics=%s limits=? axis_minimum=? axis_maximum=?",
                    msg, std::vector<double>(StartPosV.begin(), StartPosV.end()),
                    std::vector<double>(EndPosV.begin(), EndPosV.end()), kin);
  return errors::NewCommandError("%s: %.3f %.3f %.3f [%.3f]", msg, CoordAt(EndPosV, 0), CoordAt(EndPosV, 1),
                                 CoordAt(EndPosV, 2), CoordAt(EndPosV, 3));
}

}  // namespace zelto::toolhead
