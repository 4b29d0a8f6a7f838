#include "motionhost/internal/extras/load_cell/commands.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/load_cell/load_cell.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::load_cell {

namespace {

constexpr double kDiagnosticSeconds = 10;
constexpr double kMinCalibrationGrams = 50;
constexpr double kMaxCalibrationGrams = 25000;

struct Command {
  const char* name;
  const char* help;
};
constexpr Command kSessionCommands[] = {
    {"ABORT", "Abort load cell calibration tool"},
    {"ACCEPT", "Accept calibration results and apply to load cell"},
    {"TARE", "Tare the load cell"},
    {"CALIBRATE", "Enter the load cell value in grams"},
};

common::Status Fail(const std::string& text) { return common::Fail(errors::NewCommandError("%s", text)); }

}  // namespace

common::Result<std::unique_ptr<LoadCellCommandHelper>> LoadCellCommandHelper::New(
    const configfile::ConfigWrapper& config, LoadCell* load_cell) {
  std::unique_ptr<LoadCellCommandHelper> h(new LoadCellCommandHelper());
  h->printer_ = dynamic_cast<printer::Printer*>(config.GetPrinter());
  h->load_cell_ = load_cell;
  auto gcode = h->printer_ != nullptr ? h->printer_->LookupAs<gcode::GCodeDispatch>("gcode") : nullptr;
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  h->gcode_ = gcode.get();
  LoadCellCommandHelper* self = h.get();
  const struct {
    const char* name;
    gcode::Handler handler;
    const char* help;
  } commands[] = {
      {"LOAD_CELL_TARE", [self](gcode::GCodeCommand& g) { return self->CmdTare(g); },
       "Set the Zero point of the load cell"},
      {"LOAD_CELL_CALIBRATE", [self](gcode::GCodeCommand& g) { return self->CmdCalibrate(g); },
       "Start interactive calibration tool"},
      {"LOAD_CELL_READ", [self](gcode::GCodeCommand& g) { return self->CmdRead(g); },
       "Take a reading from the load cell"},
      {"LOAD_CELL_DIAGNOSTIC", [self](gcode::GCodeCommand& g) { return self->CmdDiagnostic(g); },
       "Check the health of the load cell"},
  };
  // A one-word section is also the default, for commands without LOAD_CELL.
  const bool one_word = config.GetName().find(' ') == std::string::npos;
  for (const auto& c : commands) {
    RETURN_IF_ERROR(h->gcode_->RegisterMuxCommand(c.name, "LOAD_CELL", load_cell->GetName(), c.handler, c.help));
    if (one_word) RETURN_IF_ERROR(h->gcode_->RegisterMuxCommand(c.name, "LOAD_CELL", "", c.handler, c.help));
  }
  return h;
}

common::Status LoadCellCommandHelper::CmdTare(gcode::GCodeCommand& gcmd) {
  const double avg = TRY(load_cell_->AvgCounts());
  load_cell_->Tare(avg);
  gcmd.RespondInfo(common::Sprintf("Load cell tare value: %.2f%% (%d)", load_cell_->CountsToPercent(avg),
                                   static_cast<std::int64_t>(avg)),
                   true);
  return common::Ok();
}

common::Status LoadCellCommandHelper::CmdCalibrate(gcode::GCodeCommand&) {
  RETURN_IF_ERROR(LoadCellGuidedCalibrationHelper::New(printer_, load_cell_));
  return common::Ok();
}

common::Status LoadCellCommandHelper::CmdRead(gcode::GCodeCommand& gcmd) {
  const double avg = TRY(load_cell_->AvgCounts());
  const double percent = load_cell_->CountsToPercent(avg);
  const auto force = load_cell_->CountsToGrams(avg);
  if (percent >= 100 || percent <= -100) gcmd.RespondInfo(common::Sprintf("Err (%.2f%%)", percent), true);
  if (force) {
    gcmd.RespondInfo(common::Sprintf("%.1fg (%.2f%%)", *force, percent), true);
  } else {
    gcmd.RespondInfo(common::Sprintf("---.-g (%.2f%%)", percent), true);
  }
  return common::Ok();
}

common::Status LoadCellCommandHelper::CmdDiagnostic(gcode::GCodeCommand& gcmd) {
  gcmd.RespondInfo("Collecting load cell data for 10 seconds...", true);
  auto collector = load_cell_->GetCollector();
  collector->StartCollecting();
  reactor::Reactor* r = printer_->GetReactor();
  r->Pause(r->Monotonic() + kDiagnosticSeconds);
  const Collected c = collector->StopCollecting();
  if (c.errors) {
    gcmd.RespondInfo(common::Sprintf("Sensor reported errors: %d errors, %d overflows", c.errors->errors,
                                     c.errors->overflows),
                     true);
  } else {
    gcmd.RespondInfo("Sensor reported no errors", true);
  }
  if (c.rows.empty()) return Fail("No samples returned from sensor!");
  const auto counts = SelectColumn(c.rows, 2);
  const auto [lo, hi] = load_cell_->SaturationRange();
  std::size_t saturated = 0;
  for (double v : counts) {
    if (v >= static_cast<double>(hi) || v <= static_cast<double>(lo)) ++saturated;
  }
  gcmd.RespondInfo(common::Sprintf("Samples Collected: %d", c.rows.size()), true);
  if (c.rows.size() > 2) {
    const auto times = SelectColumn(c.rows, 0);
    const double span = times.empty() ? 0 : times.back() - times.front();
    const double measured = span != 0 ? static_cast<double>(c.rows.size()) / span : 0;
    gcmd.RespondInfo(common::Sprintf("Measured samples per second: %.1f, configured: %.1f", measured,
                                     static_cast<double>(load_cell_->GetSensor()->GetSamplesPerSecond())),
                     true);
  }
  const std::set<double> unique(counts.begin(), counts.end());
  gcmd.RespondInfo(common::Sprintf("Good samples: %d, Saturated samples: %d, Unique values: %d",
                                   counts.size() - saturated, saturated, unique.size()),
                   true);
  if (!counts.empty()) {
    const auto [min_it, max_it] = std::minmax_element(counts.begin(), counts.end());
    const double pmin = load_cell_->CountsToPercent(*min_it);
    const double pmax = load_cell_->CountsToPercent(*max_it);
    gcmd.RespondInfo(common::Sprintf("Sample range: [%.2f%% to %.2f%%]", pmin, pmax), true);
    gcmd.RespondInfo(common::Sprintf("Sample range / sensor capacity: %.5f%%", (pmax - pmin) * 0.5), true);
  }
  return common::Ok();
}

// ---- The guided calibration -----------------------------------------------------------

common::Result<std::shared_ptr<LoadCellGuidedCalibrationHelper>> LoadCellGuidedCalibrationHelper::New(
    printer::Printer* printer, LoadCell* load_cell) {
  auto gcode = printer->LookupAs<gcode::GCodeDispatch>("gcode");
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The names are taken while another calibration runs.
  if (!gcode->RegisterCommand("TARE", [](gcode::GCodeCommand&) { return common::Ok(); })) {
    return common::Fail(errors::NewCommandError("Already Calibrating a Load Cell. Use ABORT to quit."));
  }
  (void)gcode->RegisterCommand("TARE", nullptr);
  std::shared_ptr<LoadCellGuidedCalibrationHelper> h(new LoadCellGuidedCalibrationHelper());
  h->printer_ = printer;
  h->gcode_ = gcode.get();
  h->load_cell_ = load_cell;
  // The commands hold the session; it ends when they are removed.
  const gcode::Handler handlers[] = {
      [h](gcode::GCodeCommand& g) { return h->CmdAbort(g); },
      [h](gcode::GCodeCommand& g) { return h->CmdAccept(g); },
      [h](gcode::GCodeCommand& g) { return h->CmdTare(g); },
      [h](gcode::GCodeCommand& g) { return h->CmdCalibrate(g); },
  };
  for (std::size_t i = 0; i < std::size(kSessionCommands); ++i) {
    auto st = gcode->RegisterCommand(kSessionCommands[i].name, handlers[i], {gcode::Desc(kSessionCommands[i].help)});
    if (!st) {
      for (std::size_t j = 0; j < i; ++j) (void)gcode->RegisterCommand(kSessionCommands[j].name, nullptr);
      return common::Fail(st.error());
    }
  }
  gcode->RespondInfo(
      "Starting load cell calibration. \n1.) Remove all load and run TARE. \n2.) Apply a known load, run CALIBRATE "
      "GRAMS=nnn. \nComplete calibration with the ACCEPT command.\nUse the ABORT command to quit.",
      true);
  return h;
}

void LoadCellGuidedCalibrationHelper::UnregisterCommands() {
  for (const auto& c : kSessionCommands) (void)gcode_->RegisterCommand(c.name, nullptr);
}

common::Status LoadCellGuidedCalibrationHelper::CmdTare(gcode::GCodeCommand& gcmd) {
  const double avg = TRY(load_cell_->AvgCounts());
  tare_counts_ = avg;
  counts_per_gram_.reset();
  tare_percent_ = load_cell_->CountsToPercent(avg);
  gcmd.RespondInfo(
      common::Sprintf("Load cell tare value: %.2f%% (%d)", tare_percent_, static_cast<std::int64_t>(avg)), true);
  if (tare_percent_ > 2 || tare_percent_ < -2) {
    gcmd.RespondInfo(
        "WARNING: tare value is more than 2% away from 0!\nThe load cell's range will be impacted.\nCheck for external "
        "force on the load cell.",
        true);
  }
  gcmd.RespondInfo("Now apply a known force to the load cell and enter the force value with:\n CALIBRATE GRAMS=nnn",
                   true);
  return common::Ok();
}

common::Status LoadCellGuidedCalibrationHelper::CmdCalibrate(gcode::GCodeCommand& gcmd) {
  if (!tare_counts_) {
    gcmd.RespondInfo("You must use TARE first.", true);
    return common::Ok();
  }
  const double grams = TRY(gcmd.GetFloatOpts("GRAMS", 0, false,
                                             {gcode::Min(kMinCalibrationGrams), gcode::Max(kMaxCalibrationGrams)}));
  const double c = TRY(load_cell_->AvgCounts());
  const double p = load_cell_->CountsToPercent(c);
  const double diff = std::fabs(std::trunc(*tare_counts_ - c));
  // Readings within a count of the tare give no counts per gram to divide by.
  if (c == *tare_counts_ || diff == 0) {
    return Fail(
        "ERROR: Tare and Calibration readings are the same!\nCheck wiring and validate sensor with READ_LOAD_CELL "
        "command.");
  }
  const double counts_per_gram = diff / grams;
  const auto [lo, hi] = load_cell_->SaturationRange();
  const double capacity =
      std::trunc((static_cast<double>(hi) - std::fabs(*tare_counts_)) / counts_per_gram) / 1000;
  gcmd.RespondInfo(common::Sprintf("Calibration value: %.2f%% (%d), Counts/gram: %.5f, Total capacity: +/- %0.2fKg",
                                   p, static_cast<std::int64_t>(c), counts_per_gram, capacity),
                   true);
  if (c >= static_cast<double>(hi) || c <= static_cast<double>(lo)) {
    return Fail("ERROR: Sensor is saturated with too much load!\nUse less force to calibrate the load cell.");
  }
  if (std::fabs(p - tare_percent_) < 1) {
    return common::Fail(errors::NewCommandError(
        "ERROR: Tare and Calibration readings are less than 1%% different!\nUse more force when calibrating or a "
        "higher sensor gain."));
  }
  // The load cell takes no less than a count per gram; refusing it here keeps the
  // session (and its tare) for another try.
  if (counts_per_gram < kMinCountsPerGram) {
    return common::Fail(errors::NewCommandError(
        "ERROR: Counts per gram is less than 1 (%.5f)!\nUse more force when calibrating or a higher sensor gain.",
        counts_per_gram));
  }
  counts_per_gram_ = counts_per_gram;
  if (capacity < 1) {
    gcmd.RespondInfo("WARNING: Load cell capacity is less than 1kg!\nCheck wiring and consider using a lower sensor gain.",
                     true);
  }
  if (capacity > 25) {
    gcmd.RespondInfo(
        "WARNING: Load cell capacity is more than 25Kg!\nCheck wiring and consider using a higher sensor gain.", true);
  }
  gcmd.RespondInfo("Accept calibration with the ACCEPT command.", true);
  return common::Ok();
}

common::Status LoadCellGuidedCalibrationHelper::CmdAccept(gcode::GCodeCommand& gcmd) {
  auto keep = shared_from_this();
  UnregisterCommands();
  if (!tare_counts_ || !counts_per_gram_) {
    gcmd.RespondInfo("Calibration process is incomplete, aborting", true);
    return common::Ok();
  }
  const auto tare = static_cast<std::int64_t>(std::trunc(*tare_counts_));
  RETURN_IF_ERROR(load_cell_->SetCalibration(*counts_per_gram_, tare));
  gcmd.RespondInfo(common::Sprintf("Load cell calibration settings:\n\ncounts_per_gram: %.6f\nreference_tare_counts: "
                                   "%d\n\nThe SAVE_CONFIG command will update the printer config file with the above "
                                   "and restart the printer.",
                                   *counts_per_gram_, tare),
                   true);
  load_cell_->Tare(*tare_counts_);
  return common::Ok();
}

common::Status LoadCellGuidedCalibrationHelper::CmdAbort(gcode::GCodeCommand& gcmd) {
  auto keep = shared_from_this();
  UnregisterCommands();
  gcmd.RespondInfo("Load cell calibration aborted", true);
  return common::Ok();
}

}  // namespace zelto::load_cell
