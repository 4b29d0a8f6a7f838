// The state of one G28 or XY-probing request, handed to the kinematics, which call back
// once per rail group: HomeRails homes rails against their endstops in one or two
// passes (or Z through a probe session when the rail's only endstop is the probe's
// virtual endstop), ProbeRails runs one probing move. It also keeps what listeners of
// the rail events read and adjust: the steppers' trigger positions and per-stepper
// position adjustments.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/extras/homing/homing_move.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::homing {

// A speed in the shortest plain decimal text that reads back as the same value, never
// with an exponent: 5 -> "5", 2.5 -> "2.5".
std::string FormatPlainFloat(double v);

class Homing final : public kinematics::ProbingHomingState, public std::enable_shared_from_this<Homing> {
 public:
  static common::Result<std::shared_ptr<Homing>> New(configfile::Printer& printer);

  void SetAxes(std::vector<int> axes) { changed_axes_ = std::move(axes); }
  std::vector<int> GetAxes() override { return changed_axes_; }
  std::vector<double> GetProbePosition() const { return probe_position_; }
  double GetProbeRetract() const { return probe_retract_; }
  // 0 for a stepper that took no part.
  std::int64_t GetTriggerPosition(const std::string& stepper_name) const;
  std::map<std::string, std::int64_t> GetTriggerPositions() const { return trigger_mcu_pos_; }
  void SetStepperAdjustment(const std::string& stepper_name, double adjustment);
  // The tool head's position with the given values over its first members.
  common::Status SetHomedPosition(const std::vector<double>& pos);

  common::Status HomeRails(const std::vector<kinematics::RailPtr>& rails, const kinematics::OptCoord& forcepos,
                           const kinematics::OptCoord& movepos) override;
  common::Result<bool> ProbeRails(const std::vector<kinematics::RailPtr>& rails, const kinematics::OptCoord& target,
                                  std::optional<double> speed,
                                  const std::optional<std::vector<std::string>>& stepper_names, double retract_dist,
                                  std::optional<double> retract_speed) override;

  const HomingToolHeadPtr& Toolhead() const { return toolhead_; }

 private:
  Homing() = default;
  std::vector<double> FillCoord(const kinematics::OptCoord& coord);
  common::Status SetStartPosition(const kinematics::OptCoord& forcepos);
  common::Result<std::vector<double>> RetractMove(const stepper::HomingInfo& info, const kinematics::OptCoord& forcepos,
                                                  const kinematics::OptCoord& movepos);
  common::Status DoHomeRails(const std::vector<kinematics::RailPtr>& rails, const kinematics::OptCoord& forcepos,
                             const kinematics::OptCoord& movepos);
  common::Status DoHomeZViaProbe(const std::vector<kinematics::RailPtr>& rails, const kinematics::OptCoord& forcepos,
                                 const kinematics::OptCoord& movepos);
  common::Status ProbingHome(ProbeSession& session, int attempt, double speed);
  common::Status SendRailsEvent(const std::string& event, const std::vector<kinematics::RailPtr>& rails);
  void RecordTriggerPositions(const HomingMove& move);

  configfile::Printer* printer_ = nullptr;
  HomingToolHeadPtr toolhead_;
  std::vector<int> changed_axes_;
  std::map<std::string, std::int64_t> trigger_mcu_pos_;
  std::map<std::string, double> adjust_pos_;
  std::vector<double> probe_position_;
  double probe_retract_ = 0;
};

// The G-code command that Z homing through a probe hands to the probe: "G28" with
// SAMPLES=1, HOME_ATTEMPT_NUM and PROBE_SPEED.
common::Result<gcode::GCodeCommand> CreateProbeGcmd(configfile::Printer& printer, int attempt, double speed);

// The endstops of a rail group, in rail order.
std::vector<stepper::Endstop> RailEndstops(const std::vector<kinematics::RailPtr>& rails);

}  // namespace zelto::homing
