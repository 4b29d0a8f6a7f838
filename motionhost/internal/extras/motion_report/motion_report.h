// The printer object "motion_report": what the motion planner asked the machine to do,
// reconstructed from the planner's own history. It publishes the live requested
// position and speeds, streams the step commands of a stepper and the moves of a
// trapezoid queue ("motion_report/dump_stepper", "motion_report/dump_trapq"), answers
// the requested position of a queue at a print time, and dumps the steps and moves
// around a microcontroller shutdown or a step-compression failure into the log.
//
// Everything runs on the reactor thread; GetStatus too, by the host-wide rule, and
// what it returns is an immutable snapshot.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/toolhead/trapq_owner.h"
#include "motionhost/internal/value/value.h"

namespace zelto::motion_report {

using toolhead::TrapqOwner;

// One streamed move.
struct TrapqMove {
  double PrintTime = 0, MoveT = 0, StartV = 0, Accel = 0;
  std::array<double, 3> StartPos{}, Direction{};
  bool operator==(const TrapqMove&) const = default;
  value::Value ToData() const;
};

class DumpStepper {
 public:
  static common::Result<std::shared_ptr<DumpStepper>> New(printer::Printer* printer,
                                                          std::shared_ptr<stepper::MCUStepper> stepper);
  // The step history between two clocks, oldest first.
  std::vector<chelper::StepHistorySteps> GetStepQueue(std::uint64_t start_clock, std::uint64_t end_clock) const;
  void LogSteps(const std::vector<chelper::StepHistorySteps>& steps) const;
  const std::shared_ptr<stepper::MCUStepper>& Stepper() const { return stepper_; }
  common::Result<value::Value> ProcessBatch(double eventtime);

 private:
  std::shared_ptr<stepper::MCUStepper> stepper_;
  std::uint64_t last_batch_clock_ = 0;
  std::shared_ptr<extras::bulk_sensor::BatchBulkHelper> batch_bulk_;
};

class DumpTrapQ {
 public:
  static common::Result<std::shared_ptr<DumpTrapQ>> New(printer::Printer* printer, const std::string& name,
                                                        chelper::Trapq trapq);
  std::vector<TrapqMove> ExtractTrapq(double start_time, double end_time) const;
  void LogTrapq(const std::vector<TrapqMove>& moves) const;
  // The position and velocity at a print time, from the newest move that began before it.
  std::optional<std::pair<std::array<double, 3>, double>> GetTrapqPosition(double print_time) const;
  common::Result<value::Value> ProcessBatch(double eventtime);

 private:
  printer::Printer* printer_ = nullptr;
  std::string name_;
  chelper::Trapq trapq_;
  std::optional<TrapqMove> last_batch_msg_;
  std::shared_ptr<extras::bulk_sensor::BatchBulkHelper> batch_bulk_;
};

class PrinterMotionReport final : public configfile::PrinterObject,
                                  public configfile::StatusProvider,
                                  public stepper::StepperRegistrar,
                                  public std::enable_shared_from_this<PrinterMotionReport> {
 public:
  static common::Result<std::shared_ptr<PrinterMotionReport>> New(const configfile::ConfigWrapper& config);

  // stepper::StepperRegistrar
  common::Status RegisterStepper(const configfile::ConfigWrapper& config,
                                 const std::shared_ptr<stepper::MCUStepper>& stepper) override;
  // The registered stepper of that name, or null.
  std::shared_ptr<stepper::MCUStepper> LookupStepper(const std::string& name) const;
  std::size_t StepperCount() const { return steppers_.size(); }

  value::Value GetStatus(double eventtime) override;
  // The requested position of a queue at a print time; nothing when it holds no move
  // that began before then.
  common::Result<std::optional<std::array<double, 3>>> GetTrapqPosition(const std::string& name,
                                                                        double print_time) const;

  common::Status HandleConnect();
  void HandleAnalyzeShutdown(std::span<const value::Value> args);

 private:
  explicit PrinterMotionReport(printer::Printer* printer);
  value::Value RefreshStatus(double eventtime);
  void DumpShutdown(const std::vector<std::shared_ptr<DumpStepper>>& steppers, double shutdown_time,
                    double duration);

  printer::Printer* printer_;
  std::map<std::string, std::shared_ptr<DumpStepper>> steppers_;
  std::map<std::string, std::shared_ptr<DumpTrapQ>> dtrapqs_;
  double next_status_time_ = 0;
  value::Value last_status_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "motion_report".
void Register();

}  // namespace zelto::motion_report
