// The placeholder extruder: the tool head's first extra axis until a real extruder is
// activated. It refuses every move with filament motion and otherwise does nothing, so
// a printer without an extruder section can still move its axes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/toolhead/extra_axis.h"
#include "motionhost/internal/toolhead/move.h"

namespace zelto::extruder {

inline constexpr std::string_view kNoExtruderMessage = "Extrude when no extruder present";
inline constexpr std::string_view kExtruderNotConfigured = "Extruder not configured";

class DummyExtruder final : public toolhead::ExtraAxis {
 public:
  explicit DummyExtruder(configfile::Printer* printer) : printer_(printer) {}

  // toolhead::ExtraAxis
  double CalcJunction(const toolhead::Move& prev, const toolhead::Move& move, int axis_index) override;
  common::Status CheckMove(toolhead::Move& move, int axis_index) override;
  std::string GetName() const override { return ""; }
  void ProcessMove(double, const toolhead::Move&, int) override {}

  // No heater: always the command error "Extruder not configured".
  common::Result<configfile::ObjectPtr> GetHeater() const;
  chelper::Trapq GetTrapq() const { return {}; }
  std::string GetAxisGcodeID() const { return "E"; }
  double FindPastPosition(double) const { return 0.0; }
  // The pending move error (never recorded here), cleared by the call.
  std::optional<common::Error> TakeMoveError() { return std::exchange(move_err_, std::nullopt); }

 private:
  configfile::Printer* printer_;
  std::optional<common::Error> move_err_;
};

// The placeholder as the tool head's extra axis; bound to the tool head's hook of the
// same name at program start.
std::shared_ptr<toolhead::ExtraAxis> NewDummyExtruder(configfile::Printer* printer);

}  // namespace zelto::extruder
