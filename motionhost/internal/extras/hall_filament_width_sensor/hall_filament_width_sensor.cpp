/*
 * Keeps a smoothed filament diameter from two analog inputs and corrects the extrusion factor when
 * the measured stretch arrives at the nozzle. Pin reports refresh diameter_, while a one-second
 * timer queues it by extruder position and sends M221. New wires up the callbacks, HandleReady
 * finds the tool head and starts the timer, and the timer stops itself while the sensor is
 * inactive. Reset and disable commands only set pending flags while the sensor is active, and the
 * next timer run carries them out; on an inactive sensor they act at once. The shared state has no
 * lock, so every entry point must run on the reactor.
 */
#include "motionhost/internal/extras/hall_filament_width_sensor/hall_filament_width_sensor.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::hall_filament_width_sensor {

// Reads the options, checks them, then registers the callbacks, the pins, the timer and the
// commands. The first failing step returns its error and drops the half-built sensor.
common::Result<std::shared_ptr<HallFilamentWidthSensor>> HallFilamentWidthSensor::New(
    const configfile::ConfigWrapper& config) {
  using configfile::Above;
  using configfile::Default;
  std::shared_ptr<HallFilamentWidthSensor> s(new HallFilamentWidthSensor());
  s->printer_ = config.GetPrinter();
  s->reactor_ = s->printer_->GetReactor();
  s->pin1_ = TRY(config.Get("adc1"));
  s->pin2_ = TRY(config.Get("adc2"));
  s->dia1_ = TRY(config.GetFloat("Cal_dia1", Default(1.5)));
  s->dia2_ = TRY(config.GetFloat("Cal_dia2", Default(2.0)));
  s->raw_dia1_ = TRY(config.GetInt("Raw_dia1", Default(9500)));
  s->raw_dia2_ = TRY(config.GetInt("Raw_dia2", Default(10500)));
  s->measurement_interval_mm_ = TRY(config.GetInt("measurement_interval", Default(10)));
  s->nominal_filament_dia_ = TRY(config.GetFloat("default_nominal_filament_diameter", Above(1.)));
  s->measurement_delay_ = TRY(config.GetFloat("measurement_delay", Above(0.)));
  s->measurement_max_difference_ = TRY(config.GetFloat("max_difference", Default(0.2)));
  // This band limits which widths are compensated. With a nominal 1.75 and the default difference
  // of 0.2 it runs from 1.55 to 1.95 mm. It must be computed before max_diameter is read below,
  // which uses its upper end as default.
  s->max_diameter_ = s->nominal_filament_dia_ + s->measurement_max_difference_;
  s->min_diameter_ = s->nominal_filament_dia_ - s->measurement_max_difference_;
  // Smoothing starts from the nominal diameter, so the first readings move away from it gradually
  // instead of climbing from zero.
  s->diameter_ = s->nominal_filament_dia_;
  s->filament_width_ = s->nominal_filament_dia_;
  s->is_active_ = TRY(config.GetBoolean("enable", Default(false)));
  s->runout_dia_min_ = TRY(config.GetFloat("min_diameter", Default(1.0)));
  s->runout_dia_max_ = TRY(config.GetFloat("max_diameter", Default(s->max_diameter_)));
  s->is_log_ = TRY(config.GetBoolean("logging", Default(false)));
  s->enable_flow_compensation_ = TRY(config.GetBoolean("enable_flow_compensation", Default(true)));
  s->use_current_dia_while_delay_ = TRY(config.GetBoolean("use_current_dia_while_delay", Default(false)));
  // Equal raw values would make CalcDiameter divide by zero.
  if (s->raw_dia1_ == s->raw_dia2_) {
    return common::Fail(
        s->printer_->ConfigError("hall_filament_width_sensor: raw_dia1 and raw_dia2 must be different"));
  }
  // FlowPercent divides by the square of the width, and the timer passes it only widths of at
  // least min_diameter_, so a positive lower limit keeps that divisor above zero.
  if (s->min_diameter_ <= 0) {
    return common::Fail(s->printer_->ConfigError(
        "hall_filament_width_sensor: max_difference must be less than default_nominal_filament_diameter"));
  }
  s->runout_sensor_name_ = configfile::SectionLastWord(config.GetName());
  // The callbacks hold weak pointers because the sensor itself owns its timer and pins; strong
  // ones could form a cycle that is never freed. Once the sensor is gone, each callback does
  // nothing.
  std::weak_ptr<HallFilamentWidthSensor> weak = s;
  s->printer_->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) self->HandleReady();
    return common::Result<value::Value>{};
  });
  s->mcu_adc_ = TRY(SetupWidthAdc(*s->printer_, s->pin1_, 0.03, 15, [weak](double v) {
    if (auto self = weak.lock()) self->AdcCallback(v);
  }));
  s->mcu_adc2_ = TRY(SetupWidthAdc(*s->printer_, s->pin2_, 0.03, 15, [weak](double v) {
    if (auto self = weak.lock()) self->Adc2Callback(v);
  }));
  s->extrude_factor_update_timer_ = s->reactor_->RegisterTimer([weak](double eventtime) {
    auto self = weak.lock();
    return self ? self->ExtrudeFactorUpdateEvent(eventtime) : reactor::kNever;
  });
  s->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(s->printer_->LookupObject("gcode")));
  if (!s->gcode_) return common::Fail(s->printer_->ConfigError("Internal error: gcode object has wrong type"));
  using Self = HallFilamentWidthSensor;
  const std::tuple<const char*, common::Status (Self::*)(gcode::GCodeCommand&), const char*> commands[] = {
      {"QUERY_FILAMENT_WIDTH", &Self::CmdQueryFilamentWidth, "Report the filament width in mm and show sensor status"},
      {"RESET_FILAMENT_WIDTH_SENSOR", &Self::CmdClearFilamentArray, "Clear all filament width readings"},
      {"DISABLE_FILAMENT_WIDTH_SENSOR", &Self::CmdM406, "Disable the filament width sensor"},
      {"ENABLE_FILAMENT_WIDTH_SENSOR", &Self::CmdM405,
       "Enable the filament width sensor and enable or disable flow compensation"},
      {"QUERY_RAW_FILAMENT_WIDTH", &Self::CmdGetRawValues, "Report the raw filament width sensor values"},
      {"ENABLE_FILAMENT_WIDTH_LOG", &Self::CmdLogEnable, "Enable filament width sensor logging"},
      {"DISABLE_FILAMENT_WIDTH_LOG", &Self::CmdLogDisable, "Disable filament width sensor logging"},
  };
  // One loop registers all handlers through member pointers; a command that outlives the sensor
  // reports success without acting.
  for (const auto& [name, handler, desc] : commands) {
    RETURN_IF_ERROR(s->gcode_->RegisterCommand(
        name,
        [weak, handler](gcode::GCodeCommand& gcmd) -> common::Status {
          auto self = weak.lock();
          return self ? ((*self).*handler)(gcmd) : common::Ok();
        },
        {gcode::Desc(desc)}));
  }
  s->runout_helper_ = TRY(filament_switch_sensor::RunoutHelper::New(config));
  return s;
}

// Looks up the tool head only now, so New does not depend on one existing yet. Without a tool head
// the timer is never started here.
void HallFilamentWidthSensor::HandleReady() {
  toolhead_ = LookupToolheadPosition(*printer_);
  if (!toolhead_) return;
  // The runout helper is taken to start enabled, so a sensor configured as inactive has to switch
  // it off.
  if (!is_active_) SetRunoutSensorEnabled(false);
  // An inactive sensor also gets this one run, after which the timer returns kNever.
  reactor_->UpdateTimer(extrude_factor_update_timer_, reactor::kNow);
}

// Stores the reading in ten-thousandths, so 0.495 becomes 4950. The diameter is not touched until
// the second input reports.
void HallFilamentWidthSensor::AdcCallback(double value) {
  last_filament_width_reading_ = static_cast<int>(std::lround(value * 10000.));
}

// Completes a pair: the diameter is computed here from this reading and the latest one of the
// first input, so it is updated once per report of the second input.
void HallFilamentWidthSensor::Adc2Callback(double value) {
  last_filament_width_reading2_ = static_cast<int>(std::lround(value * 10000.));
  if (is_active_) {
    diameter_ = CalcDiameter(last_filament_width_reading_, last_filament_width_reading2_);
  } else {
    // Discards the smoothed history, so a sensor enabled later starts again from the nominal
    // diameter.
    diameter_ = nominal_filament_dia_;
  }
}

// Interpolates on the line through the two calibration points, then smooths. It also stores the
// result in diameter_, so each call advances the filter. With the default calibration a sum of
// 9900 gives 0.5 / 1000 * 400 + 1.5 = 1.70 mm; from a previous 1.75 the result is (1.70 + 8.75) /
// 6 = 1.7417 mm.
double HallFilamentWidthSensor::CalcDiameter(int r1, int r2) {
  const double linear = (dia2_ - dia1_) / static_cast<double>(raw_dia2_ - raw_dia1_) *
                            static_cast<double>(r1 + r2 - raw_dia1_) +
                        dia1_;
  // Rounds the raw diameter to hundredths of a millimetre before smoothing; the smoothed value
  // itself is not rounded.
  const double d = static_cast<double>(std::lround(100. * linear)) / 100.;
  // Each new value weighs one sixth.
  diameter_ = (d + 5. * diameter_) / 6.;
  return diameter_;
}

// Queues the current diameter under the extruder position at which it will reach the nozzle. With
// a delay of 50 and an interval of 10, a reading taken at 0 is queued for 50, and the next is
// accepted once the extruder reaches 10.
void HallFilamentWidthSensor::UpdateFilamentArray(double extruder_pos) {
  const double at = extruder_pos + measurement_delay_;
  if (filament_array_.empty()) {
    filament_array_.push_back({at, diameter_});
    // Remembers which entry began the queue, so the timer can tell whether any reading has arrived
    // since it was last empty.
    first_extruder_update_position_ = at;
    return;
  }
  // Compares with the newest entry, so a retraction adds nothing until the extruder has moved past
  // the old position by the full interval.
  if (at < filament_array_.back().position + measurement_interval_mm_) return;
  filament_array_.push_back({at, diameter_});
  if (is_log_) gcode_->RespondInfo(common::Sprintf("Filament width:%.3f", diameter_));
}

void HallFilamentWidthSensor::RunScript(const std::string& script) {
  // The timer's corrections are not reported further.
  (void)gcode_->RunScript(script);
}

// Carries out pending commands first, then queues a reading, reports runout and finally sets the
// factor. A reset therefore sends 100 % before the same run can send a newly computed factor.
double HallFilamentWidthSensor::ExtrudeFactorUpdateEvent(double eventtime) {
  // Without a tool head there is no extruder position to follow.
  if (!toolhead_) return reactor::kNever;
  // All three requests need the factor back at 100 %, so one command serves them together and must
  // run before the flags are cleared.
  if (sensor_disable_pending_ || flow_comp_disable_pending_ || array_clear_pending_) RunScript("M221 S100");
  if (array_clear_pending_) {
    array_clear_pending_ = false;
    filament_array_.clear();
  }
  flow_comp_disable_pending_ = false;
  if (sensor_disable_pending_) {
    sensor_disable_pending_ = false;
    filament_array_.clear();
    is_active_ = false;
    SetRunoutSensorEnabled(false);
    // Reports filament as present so that an earlier runout state does not linger while the sensor
    // is off.
    runout_helper_->NoteFilamentPresent(eventtime, true);
    return reactor::kNever;
  }
  const std::vector<double> pos = toolhead_->GetPosition();
  // The fourth coordinate is the extruder; a shorter position counts as extruder position zero.
  const double e = pos.size() > 3 ? pos[3] : 0.;
  UpdateFilamentArray(e);
  runout_helper_->NoteFilamentPresent(eventtime, runout_dia_min_ <= diameter_ && diameter_ <= runout_dia_max_);
  // At or below the minimum the queued readings are dropped, so they are not applied to filament
  // loaded later.
  if (diameter_ <= runout_dia_min_) {
    if (enable_flow_compensation_) RunScript("M221 S100");
    filament_array_.clear();
  } else if (!filament_array_.empty()) {
    const QueuedReading oldest = filament_array_.front();
    // Takes at most one reading per run; if the extruder passed several since the last run, the
    // others wait for later runs. Between arrivals filament_width_ keeps the last value taken.
    if (e >= oldest.position) {
      filament_width_ = oldest.diameter;
      filament_array_.pop_front();
    } else if (oldest.position == first_extruder_update_position_) {
      // No reading has reached the nozzle yet.
      filament_width_ = use_current_dia_while_delay_ ? diameter_ : nominal_filament_dia_;
    }
    if (enable_flow_compensation_) {
      // Widths outside the band are treated as implausible and get 100 %. For a nominal 1.75 and a
      // difference of 0.2 this limits the factor to between 81 and 127 %.
      if (filament_width_ >= min_diameter_ && filament_width_ <= max_diameter_) {
        RunScript(ExtrudeFactorScript(FlowPercent(nominal_filament_dia_, filament_width_)));
      } else {
        RunScript("M221 S100");
      }
    }
  }
  return is_active_ ? eventtime + 1. : reactor::kNever;
}

// Sends the command only when the state changes. A failure is logged, not returned, so callers
// carry on with their own work.
void HallFilamentWidthSensor::SetRunoutSensorEnabled(bool enabled) {
  if (enabled == runout_sensor_enabled_) return;
  runout_sensor_enabled_ = enabled;
  if (auto st = gcode_->RunScriptFromCommand(
          common::Sprintf("SET_FILAMENT_SENSOR SENSOR=%s ENABLE=%d", runout_sensor_name_, enabled ? 1 : 0));
      !st) {
    logging::Errorf("hall_filament_width_sensor: %s", st.error().Message());
  }
}

// Reads the answer from the helper's status; a missing helper, a missing key or a value that is
// not a boolean counts as not present.
bool HallFilamentWidthSensor::IsFilamentPresent() const {
  if (!runout_helper_) return false;
  const value::Value status = runout_helper_->GetStatus(reactor_->Monotonic());
  const value::Value* v = status.Find("filament_detected");
  return v != nullptr && v->IsBool() && v->AsBool();
}

// Starts from the helper's status, or an empty map without one, and adds the sensor's own keys.
// "Raw" is the same sum that CalcDiameter works from.
value::Value HallFilamentWidthSensor::GetStatus(double eventtime) {
  value::Map status = runout_helper_ ? runout_helper_->GetStatus(eventtime).AsMap() : value::Map{};
  status.Set("Diameter", diameter_);
  status.Set("Raw", last_filament_width_reading_ + last_filament_width_reading2_);
  status.Set("is_active", is_active_);
  status.Set("flow_compensation_enabled", enable_flow_compensation_);
  return status;
}

common::Status HallFilamentWidthSensor::CmdQueryFilamentWidth(gcode::GCodeCommand& gcmd) {
  std::string text = "Filament diameter: ";
  text += is_active_ ? common::Sprintf("%.3f mm", diameter_) : "sensor disabled";
  text += "\nFilament state:";
  text += !is_active_ ? " sensor disabled" : IsFilamentPresent() ? " present" : " not present";
  text += std::string("\nWidth sensor:") + (is_active_ ? " ON" : " OFF");
  text += std::string("\nFlow compensation:") + (enable_flow_compensation_ ? " ON" : " OFF");
  gcmd.RespondInfo(text);
  return common::Ok();
}

common::Status HallFilamentWidthSensor::CmdClearFilamentArray(gcode::GCodeCommand& gcmd) {
  filament_array_.clear();
  if (is_active_) {
    // The timer is running, so it restores the factor on its next run.
    array_clear_pending_ = true;
  } else {
    // The timer is stopped while the sensor is inactive, so the factor has to be restored here.
    RETURN_IF_ERROR(gcode_->RunScriptFromCommand("M221 S100"));
  }
  gcmd.RespondInfo("Filament width measurements cleared!");
  return common::Ok();
}

// While active, only the request is recorded: is_active_ stays true until the next timer run, so a
// query made before that still shows the sensor as on.
common::Status HallFilamentWidthSensor::CmdM406(gcode::GCodeCommand& gcmd) {
  if (is_active_) {
    sensor_disable_pending_ = true;
  } else {
    filament_array_.clear();
    SetRunoutSensorEnabled(false);
    runout_helper_->NoteFilamentPresent(reactor_->Monotonic(), true);
    RETURN_IF_ERROR(gcode_->RunScriptFromCommand("M221 S100"));
  }
  gcmd.RespondInfo("Filament width sensor: OFF");
  return common::Ok();
}

// Parses FLOW_COMPENSATION before changing anything, so a value other than 0 or 1 returns an error
// and leaves the sensor as it was. Without the parameter the compensation setting is kept.
common::Status HallFilamentWidthSensor::CmdM405(gcode::GCodeCommand& gcmd) {
  if (gcmd.GetOptional("FLOW_COMPENSATION")) {
    const std::int64_t flow = TRY(gcmd.GetIntOpts("FLOW_COMPENSATION", 0, false, {gcode::Min(0), gcode::Max(1)}));
    if (flow == 1 && !enable_flow_compensation_) {
      enable_flow_compensation_ = true;
      flow_comp_disable_pending_ = false;
    } else if (flow == 0 && enable_flow_compensation_) {
      enable_flow_compensation_ = false;
      // The timer stops sending factors from now on, so it must send 100 % once or the last
      // correction would stay in force.
      flow_comp_disable_pending_ = true;
    }
  }
  const bool was_active = is_active_;
  is_active_ = true;
  SetRunoutSensorEnabled(true);
  // An inactive sensor's timer has stopped itself and needs waking; an active one already has its
  // next run scheduled.
  if (!was_active) {
    sensor_disable_pending_ = false;
    reactor_->UpdateTimer(extrude_factor_update_timer_, reactor::kNow);
  }
  gcmd.RespondInfo(std::string("Filament width sensor: ON\nFlow compensation: ") +
                   (enable_flow_compensation_ ? "ON" : "OFF"));
  return common::Ok();
}

// RAW is on the scale of raw_dia1_ and raw_dia2_, so values read with filament of known diameter
// can serve as calibration points.
common::Status HallFilamentWidthSensor::CmdGetRawValues(gcode::GCodeCommand& gcmd) {
  gcmd.RespondInfo(common::Sprintf("ADC1=%d ADC2=%d RAW=%d", last_filament_width_reading_,
                                   last_filament_width_reading2_,
                                   last_filament_width_reading_ + last_filament_width_reading2_));
  return common::Ok();
}

// Takes effect when UpdateFilamentArray queues its next reading; the entry that starts an empty
// queue is not logged.
common::Status HallFilamentWidthSensor::CmdLogEnable(gcode::GCodeCommand& gcmd) {
  is_log_ = true;
  gcmd.RespondInfo("Filament width logging: ON");
  return common::Ok();
}

common::Status HallFilamentWidthSensor::CmdLogDisable(gcode::GCodeCommand& gcmd) {
  is_log_ = false;
  gcmd.RespondInfo("Filament width logging: OFF");
  return common::Ok();
}

void Register() {
  printer::RegisterModule("hall_filament_width_sensor",
                          printer::Module{output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return HallFilamentWidthSensor::New(c);
                                          }),
                                          nullptr});
}

}  // namespace zelto::extras::hall_filament_width_sensor
