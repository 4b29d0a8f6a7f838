// A carriage of the generic cartesian model: one moving part that travels along one
// cartesian axis (0 x, 1 y, 2 z) on a rail of its own or, for an extra carriage, on the
// rail of the carriage it names. Steppers refer to carriages by name in their
// `carriages` expression; naming one attaches the stepper to that carriage's rail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::generic_cartesian {

class KinematicStepper;

class Carriage {
 public:
  virtual ~Carriage() = default;
  // Attaches the stepper's motor to the carriage's rail.
  virtual common::Status AddStepper(KinematicStepper& stepper) = 0;
  virtual int GetAxis() const = 0;
  // The name steppers use in their expressions.
  virtual std::string GetName() const = 0;
  // The carriage that can take over this one's axis (or, for a dual carriage, the one
  // it takes over); null when there is none.
  virtual std::shared_ptr<Carriage> GetDualCarriage() const = 0;
  virtual RailPtr GetRail() const = 0;
  // Whether the carriage moves with the tool head now (the dual-carriage modes decide
  // once a second carriage shares its axis).
  virtual bool IsActive() const = 0;
};
using CarriagePtr = std::shared_ptr<Carriage>;
// By exact, case-sensitive name.
using CarriageTable = std::map<std::string, CarriagePtr>;

// Makes the error for a problem found in a carriage expression or the machine's
// matrix: a configuration error while loading, a command error at run time.
using ReportFunc = std::function<common::Error(const std::string& message)>;

}  // namespace zelto::kinematics::generic_cartesian
