/*
 * Turns ADC readings into filament widths, delays each by the extruder travel between sensor and
 * nozzle, and sets the flow with M221 when it arrives. AdcCallback keeps just the latest width;
 * the timer callback ExtrudeFactorUpdateEvent samples it into filament_array_ and takes entries
 * off the front. HandleReady must have found the tool head before the timer can do anything. The
 * G-code commands share is_active_, the queue and the timer with it, and those that turn the
 * sensor off or clear it put the flow back to 100 %.
 */
#include "motionhost/internal/extras/tsl1401cl_filament_width_sensor/tsl1401cl_filament_width_sensor.h"

#include <charconv>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::tsl1401cl_filament_width_sensor {

namespace {
constexpr double kQueueSpacing = 10.;  // mm of extruder travel between queued readings
constexpr double kNoFilament = 0.5;    // mm: at or below, no filament
}  // namespace

std::string PyFloatStr(double v) {
  // At 1e16 and above, whole numbers skip the ".0" form and print as bare digits through to_chars.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16) return common::Sprintf("%.1f", v);
  // Fixed notation can need over 300 characters for the largest and smallest doubles; 512 holds
  // them all, so the to_chars result needs no error check.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

common::Result<std::shared_ptr<FilamentWidthSensor>> FilamentWidthSensor::New(const configfile::ConfigWrapper& config) {
  using configfile::Above;
  std::shared_ptr<FilamentWidthSensor> s(new FilamentWidthSensor());
  s->printer_ = config.GetPrinter();
  s->reactor_ = s->printer_->GetReactor();
  s->pin_ = TRY(config.Get("pin"));
  s->nominal_filament_dia_ = TRY(config.GetFloat("default_nominal_filament_diameter", Above(1.0)));
  s->measurement_delay_ = TRY(config.GetFloat("measurement_delay", Above(0.)));
  s->measurement_max_difference_ = TRY(config.GetFloat("max_difference", Above(0.)));
  s->max_diameter_ = s->nominal_filament_dia_ + s->measurement_max_difference_;
  s->min_diameter_ = s->nominal_filament_dia_ - s->measurement_max_difference_;
  // The callbacks hold weak pointers, so they don't keep the sensor alive. If a later step of New
  // fails, the handlers registered by then find no object and do nothing.
  std::weak_ptr<FilamentWidthSensor> weak = s;
  s->printer_->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) self->HandleReady();
    return common::Result<value::Value>{};
  });
  s->mcu_adc_ = TRY(hall_filament_width_sensor::SetupWidthAdc(*s->printer_, s->pin_, 0.001, 8, [weak](double v) {
    if (auto self = weak.lock()) self->AdcCallback(v);
  }));
  s->extrude_factor_update_timer_ = s->reactor_->RegisterTimer([weak](double eventtime) {
    auto self = weak.lock();
    return self ? self->ExtrudeFactorUpdateEvent(eventtime) : reactor::kNever;
  });
  s->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(s->printer_->LookupObject("gcode")));
  if (!s->gcode_) return common::Fail(s->printer_->ConfigError("Internal error: gcode object has wrong type"));
  using Self = FilamentWidthSensor;
  const std::pair<const char*, common::Status (Self::*)(gcode::GCodeCommand&)> commands[] = {
      {"QUERY_FILAMENT_WIDTH", &Self::CmdQueryFilamentWidth},
      {"RESET_FILAMENT_WIDTH_SENSOR", &Self::CmdClearFilamentArray},
      {"DISABLE_FILAMENT_WIDTH_SENSOR", &Self::CmdM406},
      {"ENABLE_FILAMENT_WIDTH_SENSOR", &Self::CmdM405},
  };
  // A command name that is already taken makes New fail, which keeps a second width sensor with
  // the same commands from loading.
  for (const auto& [name, handler] : commands) {
    RETURN_IF_ERROR(s->gcode_->RegisterCommand(name, [weak, handler](gcode::GCodeCommand& gcmd) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*handler)(gcmd) : common::Ok();
    }));
  }
  return s;
}

void FilamentWidthSensor::HandleReady() {
  // With no tool head the timer is not started, and width queries still answer from the ADC
  // reports.
  toolhead_ = hall_filament_width_sensor::LookupToolheadPosition(*printer_);
  if (!toolhead_) return;
  reactor_->UpdateTimer(extrude_factor_update_timer_, reactor::kNow);
}

void FilamentWidthSensor::AdcCallback(double value) {
  // Full scale is 5 mm, rounded to hundredths: 0.34 * 5 * 100 = 170, stored as 1.70.
  last_filament_width_reading_ = static_cast<double>(std::lround(value * 5. * 100.)) / 100.;
}

double FilamentWidthSensor::ExtrudeFactorUpdateEvent(double eventtime) {
  // Without a tool head there is no extruder position to follow.
  if (!toolhead_) return reactor::kNever;
  const std::vector<double> pos = toolhead_->GetPosition();
  const double e = pos.size() > 3 ? pos[3] : 0.;
  const double at = e + measurement_delay_;
  // Positions in the queue rise by at least 10 mm from entry to entry. With a delay of 20 and the
  // extruder at 0, the first reading is due at 20; the next is queued once the extruder reaches
  // 10, due at 30. Retraction adds nothing.
  if (filament_array_.empty() || at >= filament_array_.back().position + kQueueSpacing) {
    filament_array_.push_back({at, last_filament_width_reading_});
  }
  if (last_filament_width_reading_ <= kNoFilament) {
    (void)gcode_->RunScript("M221 S100");
    // Widths still under way are dropped too, so that none of them sets the flow after the
    // filament has run out.
    filament_array_.clear();
  } else if (!filament_array_.empty() && e >= filament_array_.front().position) {
    const double width = filament_array_.front().diameter;
    // At most one entry is taken per call, so after a long fast extrusion the queue catches up one
    // reading a second.
    filament_array_.pop_front();
    // Widths outside nominal ± max_difference are not compensated for but set the flow to 100 %.
    if (width >= min_diameter_ && width <= max_diameter_) {
      (void)gcode_->RunScript(hall_filament_width_sensor::ExtrudeFactorScript(
          hall_filament_width_sensor::FlowPercent(nominal_filament_dia_, width)));
    } else {
      (void)gcode_->RunScript("M221 S100");
    }
  }
  return is_active_ ? eventtime + 1. : reactor::kNever;
}

common::Status FilamentWidthSensor::CmdQueryFilamentWidth(gcode::GCodeCommand& gcmd) {
  // The reading is 0 until the first ADC report, so an early query says that no filament is
  // present.
  if (last_filament_width_reading_ > 0) {
    gcmd.RespondInfo("Filament dia (measured mm): " + PyFloatStr(last_filament_width_reading_));
  } else {
    gcmd.RespondInfo("Filament NOT present");
  }
  return common::Ok();
}

common::Status FilamentWidthSensor::CmdClearFilamentArray(gcode::GCodeCommand& gcmd) {
  // The sensor stays on and keeps its latest reading; the next timer call finds the queue empty
  // and starts it again with that reading.
  filament_array_.clear();
  gcmd.RespondInfo("Filament width measurements cleared!");
  return gcode_->RunScriptFromCommand("M221 S100");
}

common::Status FilamentWidthSensor::CmdM406(gcode::GCodeCommand& gcmd) {
  if (!is_active_) {
    gcmd.RespondInfo("Filament width sensor is already Off");
    return common::Ok();
  }
  // The state changes before M221 runs: if the script fails, its error is returned without the
  // "Turned Off" reply, but the sensor is already off.
  is_active_ = false;
  reactor_->UpdateTimer(extrude_factor_update_timer_, reactor::kNever);
  filament_array_.clear();
  RETURN_IF_ERROR(gcode_->RunScriptFromCommand("M221 S100"));
  gcmd.RespondInfo("Filament width sensor Turned Off");
  return common::Ok();
}

common::Status FilamentWidthSensor::CmdM405(gcode::GCodeCommand& gcmd) {
  if (is_active_) {
    gcmd.RespondInfo("Filament width sensor is already On");
    return common::Ok();
  }
  is_active_ = true;
  reactor_->UpdateTimer(extrude_factor_update_timer_, reactor::kNow);
  gcmd.RespondInfo("Filament width sensor Turned On");
  return common::Ok();
}

void Register() {
  printer::RegisterModule("tsl1401cl_filament_width_sensor",
                          printer::Module{output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return FilamentWidthSensor::New(c);
                                          }),
                                          nullptr});
}

}  // namespace zelto::extras::tsl1401cl_filament_width_sensor
