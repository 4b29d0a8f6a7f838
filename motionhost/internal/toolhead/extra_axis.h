// The tool head's view of an axis beyond x, y and z: the active extruder, or a manual
// stepper bound to a G-code axis. Entry i of the tool head's extra axes drives
// coordinate i + 3 of every position list.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace zelto::toolhead {

class Move;

class ExtraAxis {
 public:
  virtual ~ExtraAxis() = default;
  // A limit on the squared junction speed between prev and move, for coordinate
  // axis_index of the position lists.
  virtual double CalcJunction(const Move& prev, const Move& move, int axis_index) = 0;
  // Called only for moves whose coordinate axis_index changes; may lower the move's
  // limits or reject it (usually with Move::MoveError).
  virtual common::Status CheckMove(Move& move, int axis_index) = 0;
  virtual std::string GetName() const = 0;
  // Schedules the axis' share of a move that starts at print_time.
  virtual void ProcessMove(double print_time, const Move& move, int axis_index) = 0;
};
using ExtraAxisPtr = std::shared_ptr<ExtraAxis>;

}  // namespace zelto::toolhead
