// "[homing_heaters]": switches chosen heaters off for the duration of each homing move
// (every heater by default) and gives them their targets back when the move ends; with
// `steppers` only homing moves that move one of those steppers count.
//
// It reacts to "homing:homing_move_begin" and "homing:homing_move_end", whose one
// argument is the homing move as a `HomingMoveEndstops` object: the endstops of the
// move, each naming the steppers it stops.
//
// Everything runs on the reactor thread, inside the homing command.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::homing_heaters {

using mcu::HomingMoveEndstops;

class HomingHeaters final : public configfile::PrinterObject, public std::enable_shared_from_this<HomingHeaters> {
 public:
  static common::Result<std::shared_ptr<HomingHeaters>> New(const configfile::ConfigWrapper& config);

  common::Status HandleConnect();
  bool CheckEligible(const value::Value& homing_move) const;
  common::Status HandleHomingMoveBegin(const value::Value& homing_move);
  common::Status HandleHomingMoveEnd(const value::Value& homing_move);

 private:
  explicit HomingHeaters(configfile::Printer* printer) : printer(printer) {}
  common::Result<std::vector<std::string>> AllStepperNames() const;

  configfile::Printer* printer;
  std::shared_ptr<heaters::PrinterHeaters> pheaters;
  std::optional<std::vector<std::string>> disableHeaters;
  std::optional<std::vector<std::string>> flakySteppers;
  std::map<std::string, double> targetSave;
};

// Registers the module "homing_heaters" (with and without a name).
void Register();

}  // namespace zelto::extras::homing_heaters
