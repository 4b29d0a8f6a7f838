// One stepper motor driven by one microcontroller through a step pin and a direction
// pin: its options, its object id and configuration commands on the microcontroller,
// its sync emitter and step compressor, its kinematics record, and the conversion
// between the commanded position (millimetres or radians) and the step count that the
// microcontroller keeps.
//
// Everything here runs on the reactor thread. Operations that touch the compressor or
// the kinematics record are used only outside a step-generation pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/stepper/hostiface.h"

namespace zelto::stepper {

// Errors of this package: "Internal error in stepcompress" and the like.
inline constexpr common::ErrorKind kError{"StepperError"};
inline constexpr std::string_view kStepcompressErrorText = "Internal error in stepcompress";

// Makes a new kinematics record for one stepper (each kinematic model offers one).
using ItersolveAlloc = std::function<chelper::StepperKinematics()>;
// Called with the print time of the stepper's first step activity.
using ActiveCallback = std::function<void(double)>;

// Reports that a microcontroller lacks a firmware feature ("STEPPER_STEP_BOTH_EDGE").
// Filled by the program's start-up code; empty means no report.
inline std::function<void(mcu::MCU&, const std::string&)> DeprecateMcuCodeFn;

class MCUStepper;

// What "stepper_enable", "force_move" and "motion_report" offer: each records every
// stepper built from a configuration section.
class StepperRegistrar {
 public:
  virtual ~StepperRegistrar() = default;
  virtual common::Status RegisterStepper(const configfile::ConfigWrapper& config,
                                         const std::shared_ptr<MCUStepper>& stepper) = 0;
};

struct StepDistance {
  double rotation_distance = 0;
  double steps_per_rotation = 0;
};

// (rotation distance, steps per rotation). Without a radians flag the section is in
// radians mode when it has gear_ratio and no rotation_distance.
common::Result<StepDistance> ParseStepDistance(const configfile::ConfigWrapper& config,
                                               std::optional<bool> units_in_radians, bool note_valid);
// The product of a/b over the pairs of gear_ratio; 1 when the option is absent.
common::Result<double> ParseGearRatio(const configfile::ConfigWrapper& config, bool note_valid);

// Builds the stepper of a stepper section and registers it with "stepper_enable",
// "force_move" and "motion_report" (in that order).
common::Result<std::shared_ptr<MCUStepper>> PrinterStepper(const configfile::ConfigWrapper& config,
                                                           std::optional<bool> units_in_radians = std::nullopt);

// Round half away from zero, as the microcontroller position is defined.
std::int64_t RoundHalfAway(double v);
// Constants and query responses as numbers: integers of any width, booleans, floats
// (truncated), texts parsed after trimming; 0 for anything else.
std::int64_t ValueToInt(const msgproto::Value& v);
double ValueToFloat(const msgproto::Value& v);

class MCUStepper : public mcu::Stepper, public std::enable_shared_from_this<MCUStepper> {
 public:
  static common::Result<std::shared_ptr<MCUStepper>> New(const configfile::ConfigWrapper& config,
                                                         const pins::PinParams& step_pin,
                                                         const pins::PinParams& dir_pin, double rotation_dist,
                                                         double steps_per_rotation,
                                                         std::optional<double> step_pulse_duration,
                                                         bool units_in_radians);
  ~MCUStepper() override;
  MCUStepper(const MCUStepper&) = delete;
  MCUStepper& operator=(const MCUStepper&) = delete;

  // mcu::Stepper
  mcu::MCU* GetMcu() const override { return mcu_; }
  std::string GetName() const override { return name_; }
  int GetOid() const override { return oid_; }
  void NoteHomingEnd() override;

  // "stepper_x" -> "x"; otherwise the whole name.
  std::string GetShortName() const;
  double GetStepDist() const { return step_dist_; }
  bool UnitsInRadians() const { return units_in_radians_; }
  chelper::Trapq GetTrapq() const { return trapq_; }
  chelper::StepperKinematics GetStepperKinematics() const { return stepper_kinematics_; }
  const ItersolveAlloc& GetItersolveAlloc() const { return itersolve_alloc_; }
  chelper::SyncEmitter GetSyncEmitter() const { return syncemitter_; }

  // (configured pulse duration or 0, step on both edges)
  std::pair<double, bool> GetPulseDuration() const;
  // For stepper drivers, before the microcontroller is configured.
  void SetupDefaultPulseDuration(double pulse_duration, bool step_both_edge);
  // (rotation distance, steps per rotation)
  std::pair<double, double> GetRotationDistance() const { return {rotation_dist_, steps_per_rotation_}; }
  void SetRotationDistance(double rotation_dist);
  // (inverted now, inverted as configured)
  std::pair<bool, bool> GetDirInverted() const { return {invert_dir_ != 0, orig_invert_dir_ != 0}; }
  void SetDirInverted(bool invert);

  void SetupItersolve(ItersolveAlloc alloc);
  // Installs another record (keeping the step position) and returns the previous one.
  chelper::StepperKinematics SetStepperKinematics(chelper::StepperKinematics sk);
  // Returns the previous queue.
  chelper::Trapq SetTrapq(chelper::Trapq tq);
  double CalcPositionFromCoord(double x, double y, double z) const;
  // Sets the commanded position without moving: the step count stays.
  void SetPosition(double x, double y, double z);
  double GetCommandedPosition() const;
  double CalcPositionAt(double print_time) const;
  std::int64_t GetMcuPosition() const;
  std::int64_t GetMcuPosition(double commanded_pos) const;
  void SetMcuPosition(std::int64_t mcu_pos);
  double McuToCommandedPosition(std::int64_t mcu_pos) const;
  std::int64_t GetPastMcuPosition(double print_time) const;
  std::int64_t FindPastPosition(double print_time) const { return GetPastMcuPosition(print_time); }
  // Step history, newest first (empty in calculator mode).
  std::vector<chelper::StepHistorySteps> DumpSteps(int count, std::uint64_t start_clock,
                                                    std::uint64_t end_clock) const;
  std::vector<chelper::StepHistorySteps> ExtractOld(int max, std::uint64_t start_clock,
                                                     std::uint64_t end_clock) const {
    return DumpSteps(max, start_clock, end_clock);
  }
  common::Status ResetStepQueue(std::uint64_t last_step_clock);
  common::Status SetLastPosition(std::uint64_t clock, std::int64_t position);
  void SetIgnoreDir(bool value);

  // A one-shot callback run with the print time of the next step activity.
  void AddActiveCallback(ActiveCallback cb);
  double CheckActive(double flush_time) const;
  bool IsActive(double flush_time) const { return CheckActive(flush_time) != 0; }
  bool IsActiveAxis(char axis) const;

  // Run at every flush while activity callbacks are pending: once the stepper has
  // steps to generate, the callbacks run (in order) with the print time of the first.
  void FlushCallback(double must_flush_time, double max_step_gen_time);

  // The configuration callback of the microcontroller.
  common::Status BuildConfig();

  // Reads the step position back from the microcontroller and takes it as the step
  // queue's last position; for code that moved the stepper behind the queue's back.
  common::Status QueryMcuPosition();

 private:
  MCUStepper() = default;
  std::uint64_t PrintTimeToClock(double print_time) const;
  void Rebase(std::int64_t mcu_pos);

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  bool is_time_calculator_ = false;
  double rotation_dist_ = 0;
  double steps_per_rotation_ = 0;
  std::optional<double> step_pulse_duration_;
  bool units_in_radians_ = false;
  double step_dist_ = 0;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::string step_pin_;
  int invert_step_ = 0;
  std::string dir_pin_;
  int invert_dir_ = 0;
  int orig_invert_dir_ = 0;
  bool step_both_edge_ = false;
  bool req_step_both_edge_ = false;
  double mcu_position_offset_ = 0;
  std::int32_t reset_cmd_tag_ = 0;
  std::shared_ptr<serialhdl::CommandQueryWrapper> get_position_cmd_;
  std::vector<ActiveCallback> active_callbacks_;
  chelper::SyncEmitter syncemitter_;
  chelper::StepCompress stepqueue_;
  chelper::StepperKinematics stepper_kinematics_;
  ItersolveAlloc itersolve_alloc_;
  chelper::Trapq trapq_;
  int ignore_dir_ = 0;
  std::shared_ptr<serialhdl::CommandWrapper> set_ignore_dir_;
  std::shared_ptr<StepperMotionQueuing> motion_queuing_;
  // Registered with motion queuing in the stepper's place while callbacks are pending.
  std::shared_ptr<motion::StepFlushCallback> flush_proxy_;
  // Records made by SetupItersolve are ours to release.
  std::vector<chelper::StepperKinematics> owned_kinematics_;
};

}  // namespace zelto::stepper
