/*
 * Refuses filament motion and heater access through error results, while the junction calculation
 * passes the move's own limit back unchanged.
 */
#include "motionhost/internal/kinematics/extruder/dummy_extruder.h"

#include "motionhost/internal/errors/errors.h"

namespace zelto::extruder {

// The move's own cruise limit, squared, comes back untouched, so this axis never slows a corner.
double DummyExtruder::CalcJunction(const toolhead::Move&, const toolhead::Move& move, int) {
  return move.MaxCruiseV2;
}

common::Status DummyExtruder::CheckMove(toolhead::Move& move, int) {
  return std::unexpected(move.MoveError(kNoExtruderMessage));
}

common::Result<configfile::ObjectPtr> DummyExtruder::GetHeater() const {
  return std::unexpected(errors::NewCommandError(kExtruderNotConfigured));
}

std::shared_ptr<toolhead::ExtraAxis> NewDummyExtruder(configfile::Printer* printer) {
  return std::make_shared<DummyExtruder>(printer);
}

}  // namespace zelto::extruder
