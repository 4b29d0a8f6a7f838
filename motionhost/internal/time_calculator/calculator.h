// The print-time calculator mode: a worker instance of the motion host runs a job's
// G-code on simulated hardware and a virtual clock, and answers how long the job takes
// on the print-time axis of the real planner.
//
// The printer object "time_calculator" (one per host cycle) collects the G-code errors
// of the cycle by source line, named checkpoints, and serves the six
// "time_calculator/..." endpoints through which the printer server feeds a job in
// batches and reads back the projected print time, errors, heaters and status objects.
// Every error is in "errors"; those of commands the printer does not know, which a print
// skips and goes on, are in "skipped" too, so the server can tell them from the errors
// that would end a print.
//
// Threads: the endpoints are entered on the API client's reader thread and hop to the
// reactor; every field below is touched on the reactor thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::time_calculator {

// The shortest decimal text that reads back as the same double, in exponent form when
// the decimal exponent is below -4 or at least 6, with ".0" added to a bare integer:
// 3600 -> "3600.0", 1e6 -> "1e+06". The result log line uses it.
std::string ResultFloatString(double value);

class Calculator final : public configfile::PrinterObject,
                         public configfile::StatusProvider,
                         public gcode::CalculatorErrorRecorder,
                         public gcode::CalculatorLineCounter,
                         public std::enable_shared_from_this<Calculator> {
 public:
  // Registers the endpoints and the ready and restart handlers.
  static common::Result<std::shared_ptr<Calculator>> New(printer::Printer* printer,
                                                         const configfile::ConfigWrapper& config);

  // gcode::CalculatorErrorRecorder: "line %d: %s" against the current source line; the
  // same text twice in a row is kept once; nothing for an unchecked line of a batch. A
  // skipped one (a command the printer does not know) is also kept among the skipped.
  void RecordError(const std::string& message, bool skipped) override;
  // gcode::CalculatorLineCounter
  void SourceLineAdd(int count) override;
  // {} before ready; then the moves of the look-ahead queue and its flush time.
  value::Value GetStatus(double eventtime) override;

  // The print time at which everything queued so far ends: the tool head's print time
  // plus a full plan of a copy of the look-ahead queue, never less than the clock.
  double ProjectedTime() const;
  const std::vector<std::string>& Errors() const { return errors_; }
  // The errors that a print skips and goes on after, in the order they came.
  const std::vector<std::string>& Skipped() const { return skipped_; }

 private:
  using TemperatureObject = std::pair<std::string, std::shared_ptr<heaters::TemperatureSensor>>;

  explicit Calculator(printer::Printer* printer) : printer_(printer) {}
  common::Status RegisterEndpoints(webhooks::WebHooks& wh);
  common::Status Ready();
  void SetTemperatureObject(const std::string& name, std::shared_ptr<heaters::TemperatureSensor> obj);
  void OnExit(double print_time) const;
  bool IsReady() const { return toolhead_ != nullptr && gcode_ != nullptr; }

  // Endpoint work, run on the reactor; each returns the reply.
  common::Result<value::Value> Execute(const webhooks::WebRequest& req);
  common::Result<value::Value> Finish(const webhooks::WebRequest& req);
  common::Result<value::Value> Time();
  common::Result<value::Value> Heaters();
  common::Result<value::Value> Snapshot() const;
  void Restart();

  value::Value HeaterState() const;
  // Every registry object with a status (no names), or the named ones, each of which
  // must exist and have a status.
  common::Result<value::Map> ObjectStatus(const std::optional<std::vector<std::string>>& names) const;
  common::Status CheckStatusObjects(const std::vector<std::string>& names) const;
  value::Map Summary() const;

  // G-code substitutes.
  common::Status Home(gcode::GCodeCommand& gcmd);
  common::Status Neutral(gcode::GCodeCommand& gcmd);

  printer::Printer* printer_;
  std::vector<std::string> errors_;
  std::vector<std::string> skipped_;
  std::map<std::string, double> checkpoints_;
  std::int64_t source_line_ = 0;
  // The line running now is one whose answer the sender does not read: its errors are
  // not the job's.
  bool unchecked_line_ = false;
  std::shared_ptr<toolhead::ToolHead> toolhead_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::vector<TemperatureObject> temperature_objects_;
};

// The "time_calculator" object of a host cycle, added to the registry; the first call
// of the process also starts the watch that ends the worker when its parent is gone.
common::Status AddTimeCalculator(printer::Printer* printer, const configfile::ConfigWrapper& config);

// Fills the hooks of the run loop, the printer registry (simulated probe and filament
// sensor) and the heaters (simulated temperature sensor); they act only in calculator
// mode.
void Install();

}  // namespace zelto::time_calculator
