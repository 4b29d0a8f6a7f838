// The "bed_screws" module: guides the user through turning the bed's levelling screws by
// hand. BED_SCREWS_ADJUST brings the nozzle over each screw in turn and waits for ACCEPT
// (the screw was right), ADJUSTED (it needed a notable turn) or ABORT. The coarse pass
// repeats until every screw was accepted in a row, then an optional fine pass over the
// fine-adjust positions runs the same way.
//
// Everything runs on the reactor thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::bed_screws {

class BedScrews final : public configfile::PrinterObject,
                        public configfile::StatusProvider,
                        public std::enable_shared_from_this<BedScrews> {
 public:
  static common::Result<std::shared_ptr<BedScrews>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double eventtime) override;
  common::Status CmdBedScrewsAdjust(gcode::GCodeCommand& gcmd);
  common::Status CmdAccept(gcode::GCodeCommand& gcmd);
  common::Status CmdAdjusted(gcode::GCodeCommand& gcmd);
  common::Status CmdAbort(gcode::GCodeCommand& gcmd);

 private:
  struct Screw {
    std::pair<double, double> coord;
    std::string name;
  };
  BedScrews() = default;
  common::Status Move(const std::vector<std::optional<double>>& coord, double speed);
  common::Status MoveToScrew(const std::string& pass, std::size_t index);
  common::Status RegisterAnswers();
  void UnregisterAnswers();
  void GoIdle();

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::size_t number_of_screws_ = 0;
  std::map<std::string, std::vector<Screw>> states_;
  double speed_ = 50, lift_speed_ = 5, horizontal_move_z_ = 5, probe_z_ = 0;
  std::optional<std::string> state_;
  std::size_t current_screw_ = 0;
  int accepted_screws_ = 0;
  // The answer commands this tool has registered, so that it removes only its own.
  std::vector<std::string> registered_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "bed_screws".
void Register();

}  // namespace zelto::bed_screws
