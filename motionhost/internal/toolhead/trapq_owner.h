// What an extruder or a manual stepper offers to the motion report: the trapezoid queue
// of its own motion, beside the tool head's.
#pragma once

#include "motionhost/internal/chelper/handles.h"

namespace zelto::toolhead {

class TrapqOwner {
 public:
  virtual ~TrapqOwner() = default;
  virtual chelper::Trapq GetTrapq() const = 0;
};

}  // namespace zelto::toolhead
