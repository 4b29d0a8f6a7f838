// Endstop phase: homing corrected by the stepper driver's microstep phase at the
// trigger. A stepper with its own section [endstop_phase <stepper>] always homes to the
// same phase (the configured one, or the first one seen), optionally with position 0 on
// a full step; the section [endstop_phase] counts the trigger phases of every homed
// stepper and proposes a trigger phase with ENDSTOP_PHASE_CALIBRATE.
//
// Reactor only, inside the homing command.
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
#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/extras/tmc/driver.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::extras::endstop_phase {

// The remainder in 0..n-1, for negative values too.
int Mod(long long v, int n);
// Phase `p` of `ps` in a resolution of `phases`.
int ConvertPhase(int p, int ps, int phases);

// The shift (mm) that puts position 0 on a full step for a stepper of `phases` phases
// expecting `expected_phase`, whose rail's endstop sits at `position_endstop`.
double AlignZero(int expected_phase, int phases, double step_dist, double position_endstop);

// The phase source of a driver object, or null.
std::shared_ptr<const tmc::PhaseOffsetSource> PhaseSourceOf(const configfile::ObjectPtr& driver);

// The trigger-phase tracker of one stepper.
class PhaseCalc {
 public:
  PhaseCalc(configfile::Printer* printer, std::string name, std::optional<int> phases, bool stats_only)
      : printer_(printer), name_(std::move(name)), phases_(phases), stats_only_(stats_only) {}

  // Finds the stepper's driver (the first kind that reports a phase) and, once the
  // phase count is known, starts the history.
  void LookupTmc();
  // The phase of trigger position `t`, counted in the history.
  common::Result<int> CalcPhase(std::int64_t t);

  const std::string& Name() const { return name_; }
  std::optional<int> Phases() const { return phases_; }
  const std::vector<int>& History() const { return history_; }
  bool HasHistory() const { return !history_.empty(); }
  std::optional<int> LastPhase() const { return last_phase_; }
  std::optional<std::int64_t> LastMcuPosition() const { return last_mcu_position_; }
  bool IsPrimary() const { return is_primary_; }
  void SetPrimary() { is_primary_ = true; }
  bool StatsOnly() const { return stats_only_; }

 private:
  configfile::Printer* printer_;
  std::string name_;
  std::optional<int> phases_;
  std::shared_ptr<const tmc::PhaseOffsetSource> tmc_;
  std::vector<int> history_;
  std::optional<int> last_phase_;
  std::optional<std::int64_t> last_mcu_position_;
  bool is_primary_ = false;
  bool stats_only_;
};

// One [endstop_phase <stepper>] section.
class EndstopPhase final : public configfile::PrinterObject, public std::enable_shared_from_this<EndstopPhase> {
 public:
  static common::Result<std::shared_ptr<EndstopPhase>> New(const configfile::ConfigWrapper& config);

  // The adjustment (mm) of a homing that triggered at `t`.
  common::Result<double> GetHomedOffset(std::int64_t t);
  double AlignEndstop(const stepper::PrinterRail& rail) const;
  common::Status HandleHomeRailsEnd(homing::Homing& state, const std::vector<kinematics::RailPtr>& rails);

  const std::shared_ptr<PhaseCalc>& Calc() const { return phase_calc_; }
  std::optional<int> ExpectedPhase() const { return endstop_phase_; }
  int PhaseAccuracy() const { return endstop_phase_accuracy_; }

 private:
  EndstopPhase() = default;

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  double step_dist_ = 0;
  int phases_ = 0;
  std::shared_ptr<PhaseCalc> phase_calc_;
  std::optional<int> endstop_phase_;
  bool endstop_align_zero_ = false;
  std::optional<double> endstop_accuracy_;
  int endstop_phase_accuracy_ = 0;
};

// The [endstop_phase] section: phase statistics of every homed stepper.
class EndstopPhases final : public configfile::PrinterObject,
                            public configfile::StatusProvider,
                            public std::enable_shared_from_this<EndstopPhases> {
 public:
  static common::Result<std::shared_ptr<EndstopPhases>> New(const configfile::ConfigWrapper& config);

  common::Status HandleHomeRailsEnd(homing::Homing& state, const std::vector<kinematics::RailPtr>& rails);
  // Replies "NAME: trigger_phase=P/N (range LO to HI)"; the best phase and N.
  std::pair<int, int> GenerateStats(const std::string& name, const PhaseCalc& calc);
  common::Status CmdEndstopPhaseCalibrate(gcode::GCodeCommand& gcmd);
  value::Value GetStatus(double eventtime) override;

 private:
  EndstopPhases() = default;
  common::Status UpdateStepper(const std::string& name, std::int64_t trigger, bool primary);

  configfile::Printer* printer_ = nullptr;
  std::map<std::string, std::shared_ptr<PhaseCalc>> tracking_;
  gcode::GCodeDispatch* gcode_ = nullptr;
};

// The best phase of a history and the range of the triggers around it: (best, lo, hi).
struct PhaseStats {
  int best = 0, lo = 0, hi = 0;
};
PhaseStats ComputeStats(const std::vector<int>& history);

// Registers the module "endstop_phase" (the section alone and with a stepper name).
void Register();

}  // namespace zelto::extras::endstop_phase
