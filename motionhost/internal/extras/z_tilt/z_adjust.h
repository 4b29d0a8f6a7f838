// What the levelling tools with several independently driven Z motors share (Z tilt
// and quad gantry levelling): the discovery of the Z steppers, the moves that raise
// each of them by its own amount while the others stand still, the "applied" flag of
// their status, the retry rule after each pass, and the heights of the motors from four
// probed corners.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::z_tilt {

using manual_probe::ProbeResult;

// A stepper as the Z adjustment moves it.
class ZStepper {
 public:
  virtual ~ZStepper() = default;
  virtual std::string GetName() const = 0;
  // Attaches the step solver to the queue (an empty handle detaches it); the queue it had.
  virtual chelper::Trapq SetTrapq(chelper::Trapq tq) = 0;
  virtual bool IsActiveAxis(char axis) const = 0;
};
using ZStepperPtr = std::shared_ptr<ZStepper>;

// The tool head as the Z adjustment moves it.
class ZAdjustToolHead {
 public:
  virtual ~ZAdjustToolHead() = default;
  virtual std::vector<double> GetPosition() = 0;
  virtual common::Status Move(const std::vector<double>& pos, double speed) = 0;
  virtual common::Status SetPosition(const std::vector<double>& pos) = 0;
  virtual void FlushStepGeneration() = 0;
  virtual chelper::Trapq GetTrapq() = 0;
  // The kinematics' steppers, in their order.
  virtual std::vector<ZStepperPtr> GetSteppers() = 0;
};
// The object as that view: itself when it offers it, a view of the real tool head, else
// the configuration error "Internal error: toolhead object has wrong type".
common::Result<std::shared_ptr<ZAdjustToolHead>> AsZAdjustToolHead(const configfile::ObjectPtr& obj);

class ZAdjustHelper : public std::enable_shared_from_this<ZAdjustHelper> {
 public:
  // `z_count` Z steppers are expected; they are found at "zelto:connect".
  static std::shared_ptr<ZAdjustHelper> New(const configfile::ConfigWrapper& config, std::size_t z_count);

  // Raises every Z stepper by its adjustment minus the smallest one (one per stepper in
  // discovery order; a missing one counts as 0) and sets the tool head's Z lower by the
  // smallest.
  common::Status AdjustSteppers(const std::vector<double>& adjustments, double speed);
  std::vector<ZStepperPtr> GetZSteppers() const { return z_steppers_; }
  void SetZSteppers(std::vector<ZStepperPtr> steppers) { z_steppers_ = std::move(steppers); }
  // Z steppers beyond the ones levelled: kept still while the others move.
  const std::vector<ZStepperPtr>& IdleZSteppers() const { return idle_z_steppers_; }
  common::Status HandleConnect();

 private:
  ZAdjustHelper() = default;
  void AttachAll(ZAdjustToolHead& toolhead);

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  std::size_t z_count_ = 0;
  std::vector<ZStepperPtr> z_steppers_;
  std::vector<ZStepperPtr> idle_z_steppers_;
};

// The "applied" flag of a levelling tool's status: cleared when the motors are switched
// off.
class ZAdjustStatus {
 public:
  static std::shared_ptr<ZAdjustStatus> New(configfile::Printer& printer);
  void Reset() { applied_ = false; }
  // Sets the flag on "done"; the text unchanged.
  const std::string& CheckRetryResult(const std::string& result);
  value::Value GetStatus(double) const { return value::Map{{"applied", applied_}}; }
  bool Applied() const { return applied_; }

 private:
  bool applied_ = false;
};

// Whether a levelling pass is good enough ("done"), must be repeated ("retry"), or has
// failed (too many retries, or a range that keeps growing).
class RetryHelper {
 public:
  static common::Result<std::unique_ptr<RetryHelper>> New(const configfile::ConfigWrapper& config,
                                                          std::string error_msg_extra);
  // Takes the command's RETRIES and RETRY_TOLERANCE and starts counting again.
  common::Status Start(gcode::GCodeCommand& gcmd);
  // On the heights probed in a pass, after its adjustment.
  common::Result<std::string> CheckRetry(const std::vector<double>& values);

 private:
  RetryHelper() = default;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  int default_max_retries_ = 0;
  double default_retry_tolerance_ = 0;
  std::string value_label_ = "Probed points range";
  std::string error_msg_extra_;
  int max_retries_ = 0;
  double retry_tolerance_ = 0;
  int current_retry_ = 0;
  std::optional<double> previous_;
  int increasing_ = 0;
};

// The heights at the Z motor positions from four probe results at the corners of a
// rectangle (front-left, rear-left, rear-right, front-right), interpolated bilinearly
// and extrapolated beyond it.
common::Result<std::vector<double>> CalculateFourPointAdjustments(const std::vector<ProbeResult>& positions,
                                                                  const std::vector<std::pair<double, double>>& z_positions);

double SliceMax(const std::vector<double>& v);
double SliceMin(const std::vector<double>& v);

// "[ProbeResult(bed_x=…, …), …]", each number in its shortest form: how the levelling
// tools log what they calculate with.
std::string ProbeResultsText(const std::vector<ProbeResult>& results);

}  // namespace zelto::z_tilt
