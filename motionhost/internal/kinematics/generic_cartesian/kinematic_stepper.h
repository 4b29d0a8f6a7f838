// A stepper of the generic cartesian model: one motor whose position is a fixed
// weighted sum of carriage positions, written in its section's `carriages` option as
// an expression such as "x", "-y", "x+y" or "0.5*x+0.5*y". The weights (one per axis)
// go to the motor's step-generation record (chelper/kin_generic); they can be changed
// at run time, the carriages the motor belongs to cannot.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/kinematics/generic_cartesian/carriage.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::kinematics::generic_cartesian {

using Coeffs = std::array<double, 3>;

struct ParsedCarriages {
  Coeffs coeffs{0, 0, 0};
  std::vector<CarriagePtr> carriages;  // in order of appearance
};

// Parses a carriage expression: terms split before every '+' or '-' that is not a
// term's first character, each term either a carriage name with an optional sign or
// "<number>*<name>". An empty text references nothing. The first problem is reported
// through `report`.
common::Result<ParsedCarriages> ParseCarriagesString(std::string_view text, const CarriageTable& carriages,
                                                     const ReportFunc& report);

class KinematicStepper {
 public:
  // Builds the section's motor, parses its `carriages` and attaches it to the rail of
  // every carriage it references.
  static common::Result<std::shared_ptr<KinematicStepper>> New(const configfile::ConfigWrapper& config,
                                                               const CarriageTable& carriages);

  std::string GetName() const { return stepper_->GetName(); }
  // The name without its "stepper" prefix word ("stepper a" -> "a").
  std::string GetShortName() const;
  const StepperPtr& GetStepper() const { return stepper_; }
  Coeffs GetKinCoeffs() const { return coeffs_; }
  // The axes with a non-zero weight, ascending.
  std::vector<int> GetActiveAxes() const;
  std::vector<CarriagePtr> GetCarriages() const { return carriages_; }
  void UpdateKinCoeffs(const Coeffs& coeffs);
  // A new expression at run time; the stepper is unchanged on error. Without `report`
  // errors are command errors and an expression referencing nothing is accepted.
  common::Status UpdateCarriages(std::string_view text, const CarriageTable& carriages, const ReportFunc& report);
  // Puts back what GetKinCoeffs and GetCarriages returned earlier.
  void Restore(const Coeffs& coeffs, std::vector<CarriagePtr> carriages) {
    carriages_ = std::move(carriages);
    UpdateKinCoeffs(coeffs);
  }
  void SetPosition(const Coord& pos) { stepper_->SetPosition(pos.x, pos.y, pos.z); }

 private:
  KinematicStepper() = default;

  StepperPtr stepper_;
  // The record made at construction; the stepper itself may hold a dual-carriage
  // wrapper around it.
  chelper::StepperKinematics stepper_sk_;
  Coeffs coeffs_{0, 0, 0};
  std::vector<CarriagePtr> carriages_;
};
using KinematicStepperPtr = std::shared_ptr<KinematicStepper>;

}  // namespace zelto::kinematics::generic_cartesian
