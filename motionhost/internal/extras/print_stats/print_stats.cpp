#include "motionhost/internal/extras/print_stats/print_stats.h"

#include <algorithm>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::print_stats {
namespace {

// Below this much filament the print has not extruded yet.
constexpr double kNoFilament = 1e-7;

}  // namespace

PrintStats::PrintStats(configfile::Printer* printer) : printer_(printer), reactor_(printer->GetReactor()) {}

common::Result<std::shared_ptr<PrintStats>> PrintStats::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrintStats> ps(new PrintStats(config.GetPrinter()));
  if (auto gm = ps->printer_->LookupObjectDefault("gcode_move", nullptr)) {
    auto provider = std::dynamic_pointer_cast<configfile::StatusProvider>(gm);
    if (!provider) return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
    ps->gcode_move_ = provider;
  }
  ps->Reset();
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(ps->printer_->LookupObject("gcode")));
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  std::weak_ptr<PrintStats> weak = ps;
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "SET_PRINT_STATS_INFO",
      [weak](gcode::GCodeCommand& g) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdSetPrintStatsInfo(g) : common::Ok();
      },
      {gcode::Desc("Pass slicer info like layer act and total to zeltor")}));
  ps->printer_->RegisterEventHandler("extruder:activate_extruder",
                                     [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                       // The switch itself moves the extruder position; it is
                                       // not filament used.
                                       if (auto self = weak.lock()) {
                                         self->last_epos_ = self->GcodeStatus(self->reactor_->Monotonic()).first;
                                       }
                                       return common::Result<value::Value>(std::in_place);
                                     });
  return ps;
}

void PrintStats::Reset() {
  filename_.clear();
  error_message_.clear();
  state_ = "standby";
  prev_pause_duration_ = last_epos_ = filament_used_ = total_duration_ = init_duration_ = 0;
  print_start_time_.reset();
  last_pause_time_.reset();
  info_total_layer_.reset();
  info_current_layer_.reset();
}

void PrintStats::SetCurrentFile(const std::string& filename) {
  Reset();
  filename_ = filename;
}

std::pair<double, double> PrintStats::GcodeStatus(double eventtime) {
  auto gm = gcode_move_.lock();
  if (!gm) {
    gm = std::dynamic_pointer_cast<configfile::StatusProvider>(printer_->LookupObjectDefault("gcode_move", nullptr));
    gcode_move_ = gm;
  }
  if (!gm) return {0.0, 1.0};
  const value::Value status = gm->GetStatus(eventtime);
  double epos = 0;
  if (const value::Value* p = status.Find("position")) {
    const value::Value pos = p->Plain();
    if (pos.IsList() && pos.AsList().size() >= 4 && pos.AsList()[3].IsNumber()) epos = pos.AsList()[3].AsNumber();
  }
  double factor = 1;
  if (const value::Value* f = status.Find("extrude_factor"); f != nullptr && f->IsNumber()) factor = f->AsNumber();
  return {epos, factor};
}

void PrintStats::UpdateFilamentUsage(double eventtime) {
  const auto [epos, factor] = GcodeStatus(eventtime);
  filament_used_ += (epos - last_epos_) / factor;
  last_epos_ = epos;
}

void PrintStats::NoteStart() {
  const double now = reactor_->Monotonic();
  if (!print_start_time_) {
    print_start_time_ = now;
  } else if (last_pause_time_) {
    prev_pause_duration_ += now - *last_pause_time_;
    last_pause_time_.reset();
  }
  last_epos_ = GcodeStatus(now).first;
  state_ = "printing";
  error_message_.clear();
}

void PrintStats::NotePause() {
  if (!last_pause_time_) {
    const double now = reactor_->Monotonic();
    last_pause_time_ = now;
    UpdateFilamentUsage(now);
  }
  if (state_ != "error") state_ = "paused";
}

void PrintStats::NoteFinish(const std::string& state, const std::string& message) {
  if (!print_start_time_) return;
  state_ = state;
  error_message_ = message;
  total_duration_ = reactor_->Monotonic() - *print_start_time_;
  if (filament_used_ < kNoFilament) init_duration_ = total_duration_ - prev_pause_duration_;
  print_start_time_.reset();
}

value::Value PrintStats::GetStatus(double eventtime) {
  double time_paused = prev_pause_duration_;
  if (print_start_time_) {
    if (last_pause_time_) {
      time_paused += eventtime - *last_pause_time_;
    } else {
      UpdateFilamentUsage(eventtime);
    }
    total_duration_ = eventtime - *print_start_time_;
    if (filament_used_ < kNoFilament) init_duration_ = total_duration_ - time_paused;
  }
  auto layer = [](const std::optional<std::int64_t>& v) { return v ? value::Value(*v) : value::Value(); };
  return value::Map{{"filename", filename_},
                    {"total_duration", total_duration_},
                    {"print_duration", total_duration_ - init_duration_ - time_paused},
                    {"filament_used", filament_used_},
                    {"state", state_},
                    {"message", error_message_},
                    {"info", value::Map{{"total_layer", layer(info_total_layer_)},
                                        {"current_layer", layer(info_current_layer_)}}}};
}

common::Status PrintStats::CmdSetPrintStatsInfo(gcode::GCodeCommand& gcmd) {
  // Both are parsed and range-checked before anything changes.
  auto layer_param = [&gcmd](const std::string& name) -> common::Result<std::optional<std::int64_t>> {
    if (!gcmd.GetOptional(name)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(gcmd.GetIntOpts(name, 0, false, {gcode::Min(0)})));
  };
  const std::optional<std::int64_t> total = TRY(layer_param("TOTAL_LAYER"));
  const std::optional<std::int64_t> current = TRY(layer_param("CURRENT_LAYER"));
  if (total && *total == 0) {
    info_total_layer_.reset();
    info_current_layer_.reset();
  } else if (total && total != info_total_layer_) {
    info_total_layer_ = *total;
    info_current_layer_ = 0;
  }
  if (info_total_layer_ && current && current != info_current_layer_) {
    info_current_layer_ = std::min(*current, *info_total_layer_);
  }
  return common::Ok();
}

common::Result<std::shared_ptr<PrintStats>> Load(const configfile::ConfigWrapper& config) {
  auto obj = TRY(config.GetPrinter()->LoadObject(config, "print_stats"));
  auto ps = std::dynamic_pointer_cast<PrintStats>(obj);
  if (!ps) return common::Fail(errors::NewConfigError("Internal error: print_stats object has wrong type"));
  return ps;
}

void Register() {
  printer::RegisterModule("print_stats",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(PrintStats::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::print_stats
