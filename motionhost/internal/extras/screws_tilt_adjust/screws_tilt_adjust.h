// The "screws_tilt_adjust" module: probes the bed at each levelling screw, takes one
// screw as the base and tells for every other one how far to turn it, in whole turns and
// minutes (sixtieths of a turn), and which way for the configured thread. It can fail
// the command when the bed is out of a given tolerance.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/probe/probe_points.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::screws_tilt_adjust {

// A levelling screw of a configuration section: option "screw%d" (X, Y) and its name
// "screw%d_name" ("screw at X,Y" when absent).
struct ConfiguredScrew {
  int number = 0;
  std::pair<double, double> coord;
  std::string name;
};
// screw1, screw2, … up to the first number without the option (99 at the most). The bed
// screws tool reads its screws the same way.
common::Result<std::vector<ConfiguredScrew>> ReadScrews(const configfile::ConfigWrapper& config);

// Whole turns and minutes of a turn; a fraction that rounds up to a full turn counts as
// one turn more.
std::pair<int, int> TurnsAndMinutes(double turns);

class ScrewsTiltAdjust final : public configfile::PrinterObject,
                               public configfile::StatusProvider,
                               public std::enable_shared_from_this<ScrewsTiltAdjust> {
 public:
  static common::Result<std::shared_ptr<ScrewsTiltAdjust>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double eventtime) override;
  common::Status CmdScrewsTiltCalculate(gcode::GCodeCommand& gcmd);

 private:
  using Screw = ConfiguredScrew;
  ScrewsTiltAdjust() = default;
  common::Result<std::string> ProbeFinalize(const std::vector<manual_probe::ProbeResult>& results);

  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::vector<Screw> screws_;
  value::Map results_;
  std::optional<double> max_diff_;
  bool max_diff_error_ = false;
  int thread_ = 0;
  std::optional<std::string> direction_;
  std::shared_ptr<probe::ProbePointsHelper> probe_helper_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "screws_tilt_adjust".
void Register();

}  // namespace zelto::screws_tilt_adjust
