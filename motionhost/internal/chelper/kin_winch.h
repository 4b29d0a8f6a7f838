// Position function of a cable-robot winch: the length of its cable, the straight
// distance from the cable's fixed anchor to the tool.
#pragma once

#include <cmath>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::chelper {

struct winch_stepper {
  stepper_kinematics sk;
  coord anchor;
};

// A record for the cable anchored at (anchor_x, anchor_y, anchor_z); null when no
// memory is available.
stepper_kinematics* winch_stepper_alloc(double anchor_x, double anchor_y, double anchor_z);

inline double winch_stepper_calc_position(stepper_kinematics* sk, move* m, double move_time) {
  const winch_stepper* ws = reinterpret_cast<const winch_stepper*>(sk);
  const coord c = move_get_coord(m, move_time);
  const double dx = ws->anchor.x - c.x;
  const double dy = ws->anchor.y - c.y;
  const double dz = ws->anchor.z - c.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

StepperKinematics WinchStepperAlloc(double anchor_x, double anchor_y, double anchor_z);

}  // namespace zelto::chelper
