/*
 * Builds the extruders from the configuration and ties each to its heater, its filament motion
 * queue and its commands. AddPrinterObjects calls New for one section after another, and New needs
 * the tool head to exist already, because the limit defaults come from its maxima. CheckMove
 * refuses or slows a move and CalcJunction caps its corner speed; ProcessMove appends it to the
 * queue that the extruder's stepper follows. last_position_ carries the filament coordinate from
 * ProcessMove to the next activation of the same extruder.
 */
#include "motionhost/internal/kinematics/extruder/printer_extruder.h"

#include <cmath>
#include <numbers>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/adc_temperature/interpolate.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extruder {
namespace {

common::Result<std::shared_ptr<toolhead::ToolHead>> LookupToolhead(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("toolhead"));
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!th) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  return th;
}

common::Result<std::shared_ptr<heaters::PrinterHeaters>> LookupHeaters(configfile::Printer& printer) {
  auto h = std::dynamic_pointer_cast<heaters::PrinterHeaters>(TRY(printer.LookupObject("heaters")));
  if (!h) return common::Fail(errors::NewConfigError("Internal error: heaters object has wrong type"));
  return h;
}

// An extruder has a stepper when its section names any of the stepper's pins or its
// rotation distance.
bool HasStepper(const configfile::ConfigWrapper& config) {
  const auto& fc = config.GetFileConfig();
  const std::string& s = config.GetName();
  return fc.HasOption(s, "step_pin") || fc.HasOption(s, "dir_pin") || fc.HasOption(s, "rotation_distance");
}

// Spaces become underscores, so the section "extruder left" gives
// "extruder_extruder_left/switch_to_another_sensor".
std::string EndpointName(std::string name) {
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return "extruder_" + name + "/switch_to_another_sensor";
}

}  // namespace

common::Result<ExtruderLimits> ReadExtruderLimits(const configfile::ConfigWrapper& config, double max_velocity,
                                                  double max_accel) {
  ExtruderLimits l;
  l.nozzle_diameter = TRY(config.GetFloat("nozzle_diameter", configfile::Above(0.0)));
  const double filament_diameter = TRY(config.GetFloat("filament_diameter", configfile::Min(l.nozzle_diameter)));
  l.filament_area = std::numbers::pi * (filament_diameter * 0.5) * (filament_diameter * 0.5);
  // With a 0.4 mm nozzle and 1.75 mm filament the default cross-section is 4 x 0.16 = 0.64 mm2,
  // the filament area 2.405 mm2 and the ratio 0.266 mm of filament per mm of travel.
  const double def_max_cross_section = 4.0 * l.nozzle_diameter * l.nozzle_diameter;
  const double def_max_extrude_ratio = def_max_cross_section / l.filament_area;
  const double max_cross_section = TRY(
      config.GetFloat("max_extrude_cross_section", configfile::Default(def_max_cross_section), configfile::Above(0.0)));
  l.max_extrude_ratio = max_cross_section / l.filament_area;
  logging::Infof("Extruder max_extrude_ratio=%.6f", l.max_extrude_ratio);
  // The default is the filament speed at the tool head's maximum: 300 mm/s x 0.266 is about 79.8
  // mm/s. It uses def_max_extrude_ratio, so setting max_extrude_cross_section changes
  // max_extrude_ratio but not this default or the acceleration's.
  l.max_e_velocity = TRY(config.GetFloat("max_extrude_only_velocity",
                                         configfile::Default(max_velocity * def_max_extrude_ratio),
                                         configfile::Above(0.0)));
  l.max_e_accel = TRY(config.GetFloat("max_extrude_only_accel", configfile::Default(max_accel * def_max_extrude_ratio),
                                      configfile::Above(0.0)));
  l.max_e_dist =
      TRY(config.GetFloat("max_extrude_only_distance", configfile::Default(50.0), configfile::Min(0.0)));
  l.instant_corner_v =
      TRY(config.GetFloat("instantaneous_corner_velocity", configfile::Default(1.0), configfile::Min(0.0)));
  return l;
}

// The temperature test comes first, so a cold heater refuses retractions as well. Only x and y
// count as head motion, so a z move that also extrudes gets the extrude-only limits.
common::Status CheckMoveLimits(const ExtruderLimits& limits, toolhead::Move& move, int axis_index, bool can_extrude) {
  if (!can_extrude) return common::Fail(errors::NewCommandError("%s", kExtrudeBelowMinTemp));
  const auto i = static_cast<std::size_t>(axis_index);
  const double axis_r = move.AxesRV[i];
  // Only moves without head motion, and retractions, get the extrude-only limits;
  // extrusion combined with head motion is bounded by the head's own speed.
  if ((move.AxesDV[0] != 0 || move.AxesDV[1] != 0) && axis_r >= 0) return common::Ok();
  // The absolute value applies the limit to both directions, while the message keeps the sign. A
  // length equal to the limit passes.
  if (std::fabs(move.AxesDV[i]) > limits.max_e_dist) {
    return common::Fail(errors::NewCommandError(
        "Extrude only move too long (%.3fmm vs %.3fmm)\nSee the 'max_extrude_only_distance' config option for details",
        move.AxesDV[i], limits.max_e_dist));
  }
  // The limits are filament speeds, but LimitSpeed takes speeds along the move, hence the division
  // by the ratio. A 5 mm retraction over 10 mm of travel has ratio -0.5, so 80 mm/s of filament
  // allows 160 mm/s along the move.
  const double inv = 1.0 / std::fabs(axis_r);
  move.LimitSpeed(limits.max_e_velocity * inv, limits.max_e_accel * inv);
  return common::Ok();
}

double ExtruderJunction(const ExtruderLimits& limits, const toolhead::Move& prev, const toolhead::Move& move,
                        int axis_index) {
  const auto i = static_cast<std::size_t>(axis_index);
  const double diff_r = move.AxesRV[i] - prev.AxesRV[i];
  // Equal ratios cause no jump in filament speed, so the move's own cruise limit stands; this also
  // avoids a division by zero below.
  if (diff_r == 0) return move.MaxCruiseV2;
  // Passing the corner at speed v changes the filament speed by v x |diff_r|, which may reach
  // instant_corner_v at most. With 1 mm/s and ratios 0.05 and 0.03, v is 1 / 0.02 = 50 mm/s.
  const double v = limits.instant_corner_v / std::fabs(diff_r);
  return v * v;
}

common::Result<std::shared_ptr<PrinterExtruder>> PrinterExtruder::New(const configfile::ConfigWrapper& config,
                                                                      int extruder_num) {
  std::shared_ptr<PrinterExtruder> ex(new PrinterExtruder());
  configfile::Printer* printer = config.GetPrinter();
  ex->printer_ = printer;
  ex->name_ = config.GetName();
  auto heaters_obj = TRY(printer->LoadObject(config, "heaters"));
  auto heaters = std::dynamic_pointer_cast<heaters::PrinterHeaters>(heaters_obj);
  if (!heaters) return common::Fail(errors::NewConfigError("Internal error: heaters object has wrong type"));
  const std::string gcode_id = common::Sprintf("T%d", extruder_num);

  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(printer->LookupObject("webhooks")));
  if (!wh) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  // The handlers registered below stay with the dispatchers after this call, so they hold the
  // extruder weakly and lock it when they run; registration alone does not keep it alive.
  std::weak_ptr<PrinterExtruder> weak = ex;
  auto* host = dynamic_cast<printer::Printer*>(printer);
  RETURN_IF_ERROR(wh->RegisterEndpoint(EndpointName(ex->name_), [weak, host](webhooks::WebRequest& req) -> common::Status {
    const std::string sensor_type = TRY(req.GetStr("sensor_type"));
    // The reactor callback copies this lock, so heater_ stays valid until the switch has run.
    auto self = weak.lock();
    if (!self || host == nullptr) return common::Fail(webhooks::WebRequestErrorf("extruder is not available"));
    // The sensor's table must not change while it converts a reading: the switch runs
    // on the reactor, where readings are converted.
    auto reply = TRY(webhooks::CallOnReactor(*host, req.GetClientConnection(),
                                             [self, sensor_type]() -> common::Result<value::Value> {
                                               const std::string msg = TRY(SwitchSensor(self->heater_, sensor_type));
                                               return value::Value(value::Map{{"message", msg}});
                                             }));
    return req.Send(std::move(reply));
  }));

  ex->heater_ = TRY(heaters->SetupHeater(config, gcode_id));
  auto th = TRY(LookupToolhead(*printer));
  const auto [max_velocity, max_accel] = th->GetMaxVelocity();
  ex->limits_ = TRY(ReadExtruderLimits(config, max_velocity, max_accel));

  auto mq_obj = TRY(printer->LoadObject(config, "motion_queuing"));
  auto mq = std::dynamic_pointer_cast<motion_queuing::MotionQueuing>(mq_obj);
  if (!mq) {
    return common::Fail(errors::NewConfigError("Internal error: motion_queuing object has wrong type: %s",
                                               stepper::GoTypeName(mq_obj.get())));
  }
  ex->trapq_ = mq->AllocateTrapq();
  ex->trapq_append_ = mq->LookupTrapqAppend();

  // Without stepper options the extruder still has a heater and a queue; extruder_stepper_ then
  // stays null, and its users in this file test for that.
  if (HasStepper(config)) {
    ex->extruder_stepper_ = TRY(ExtruderStepper::New(config));
    auto& st = ex->extruder_stepper_->GetStepper();
    st->SetTrapq(ex->trapq_);
  }

  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(printer->LookupObject("gcode")));
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // One registration of M104 and M109 serves all extruders, because CmdM104 finds the target
  // heater at run time. The start position 0.0 matches the initial last_position_.
  if (extruder_num == 0) {
    th->SetExtruder(ex, 0.0);
    RETURN_IF_ERROR(gcode->RegisterCommand("M104", [weak](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? self->CmdM104(g, false) : common::Ok();
    }));
    RETURN_IF_ERROR(gcode->RegisterCommand("M109", [weak](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? self->CmdM104(g, true) : common::Ok();
    }));
  }
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "ACTIVATE_EXTRUDER", "EXTRUDER", ex->name_,
      [weak](gcode::GCodeCommand& g) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdActivateExtruder(g) : common::Ok();
      },
      "Change the active extruder"));
  return ex;
}

double PrinterExtruder::CalcJunction(const toolhead::Move& prev, const toolhead::Move& move, int axis_index) {
  return ExtruderJunction(limits_, prev, move, axis_index);
}

common::Status PrinterExtruder::CheckMove(toolhead::Move& move, int axis_index) {
  return CheckMoveLimits(limits_, move, axis_index, heater_->CanExtrude());
}

void PrinterExtruder::ProcessMove(double print_time, const toolhead::Move& move, int axis_index) {
  const auto i = static_cast<std::size_t>(axis_index);
  const double axis_r = move.AxesRV[i];
  // 1.0 only for forward extrusion during x or y travel; retractions and extrude-only moves are
  // queued with 0.0.
  const double can_pa = axis_r > 0 && (move.AxesDV[0] != 0 || move.AxesDV[1] != 0) ? 1.0 : 0.0;
  // Filament motion is queued as one-dimensional: its coordinate comes first, followed by two zero
  // positions. The direction stays 1.0 and axis_r gives the speeds their sign, so 100 mm/s along
  // the move is queued as 5 mm/s at ratio 0.05 and as -50 mm/s at ratio -0.5.
  trapq_append_(trapq_, print_time, move.AccelT, move.CruiseT, move.DecelT, move.StartPosV[i], 0.0, 0.0, 1.0, can_pa,
                0.0, move.StartV * axis_r, move.CruiseV * axis_r, move.Accel * axis_r);
  // CmdActivateExtruder hands this to the tool head, so the filament coordinate continues where
  // this extruder stopped.
  last_position_ = move.EndPosV[i];
}

double PrinterExtruder::FindPastPosition(double print_time) const {
  return extruder_stepper_ ? extruder_stepper_->FindPastPosition(print_time) : 0.0;
}

value::Value PrinterExtruder::GetStatus(double eventtime) {
  const value::Value heater_status = heater_->GetStatus(eventtime);
  value::Map status = heater_status.IsMap() ? heater_status.AsMap() : value::Map{};
  status.Set("can_extrude", heater_->CanExtrude());
  if (extruder_stepper_) {
    for (const auto& [k, v] : extruder_stepper_->StatusMap()) status.Set(k, v);
  }
  return value::Value(std::move(status));
}

// Without S the target is 0. T selects an extruder by number; otherwise the tool head's active one
// is used, whichever object runs the handler.
common::Status PrinterExtruder::CmdM104(gcode::GCodeCommand& gcmd, bool wait) {
  const double temp = TRY(gcmd.GetFloatDefault("S", 0.0));
  heaters::HeaterPtr heater;
  if (gcmd.GetOptional("T")) {
    const std::int64_t index = TRY(gcmd.GetIntOpts("T", 0, false, {gcode::Min(0)}));
    const std::string section = index == 0 ? "extruder" : common::Sprintf("extruder%d", index);
    auto obj = printer_->LookupObjectDefault(section, nullptr);
    if (!obj) {
      // Turning off an absent extruder is accepted: without an extruder3 section, "M104 T3 S0"
      // succeeds and "M104 T3 S200" fails.
      if (temp <= 0) return common::Ok();
      return common::Fail(gcmd.Errorf("Extruder not configured"));
    }
    auto ex = std::dynamic_pointer_cast<PrinterExtruder>(obj);
    if (!ex) return common::Fail(gcmd.Errorf("Extruder not configured"));
    heater = ex->heater_;
  } else {
    auto th = TRY(LookupToolhead(*printer_));
    auto ex = std::dynamic_pointer_cast<PrinterExtruder>(th->GetExtruder());
    // The placeholder extruder has no heater.
    if (!ex) return common::Fail(gcmd.Errorf("Extruder not configured"));
    heater = ex->heater_;
  }
  auto heaters = TRY(LookupHeaters(*printer_));
  return heaters->SetTemperature(heater, temp, wait);
}

common::Status PrinterExtruder::CmdActivateExtruder(gcode::GCodeCommand& gcmd) {
  auto th = TRY(LookupToolhead(*printer_));
  if (th->GetExtruder().get() == this) {
    gcmd.RespondInfo(common::Sprintf("Extruder %s already active", name_));
    return common::Ok();
  }
  gcmd.RespondInfo(common::Sprintf("Activating extruder %s", name_));
  // The flush comes before the swap, so that motion queued for the old extruder is dealt with
  // while that one is still active. The event comes after it, so listeners find the new extruder
  // in place.
  th->FlushStepGeneration();
  th->SetExtruder(shared_from_this(), last_position_);
  printer_->SendEvent("extruder:activate_extruder");
  return common::Ok();
}

// An unknown sensor type is not an error result: the caller gets the "Invalid PT sensor type" text
// as a normal message and the heater stays unchanged. If the heater refuses the new table, its
// temperature is not reset.
common::Result<std::string> SwitchSensor(const heaters::HeaterPtr& heater, const std::string& sensor_type) {
  for (const auto& entry : adc_temperature::DefaultResistanceSensors()) {
    if (entry.Name != sensor_type) continue;
    heaters::ResistanceSamples samples(entry.Samples.begin(), entry.Samples.end());
    RETURN_IF_ERROR(heater->SetResistanceSamples(samples));
    heater->ResetTemperature();
    return common::Sprintf("ok, sensor type = %s", entry.Name);
  }
  return std::string("Invalid PT sensor type");
}

common::Status CmdDefaultSetPressureAdvance(configfile::Printer& printer, gcode::GCodeCommand& gcmd) {
  auto th = TRY(LookupToolhead(printer));
  auto ex = std::dynamic_pointer_cast<PrinterExtruder>(th->GetExtruder());
  if (!ex || !ex->GetExtruderStepper()) return common::Fail(gcmd.Errorf("Active extruder does not have a stepper"));
  const auto& es = ex->GetExtruderStepper();
  // A stepper attached to another queue does not follow this extruder's filament motion, so the
  // command will not pick it by default.
  if (es->GetStepper()->GetTrapq().tq != ex->GetTrapq().tq) {
    return common::Fail(gcmd.Errorf("Unable to infer active extruder stepper"));
  }
  return es->CmdSetPressureAdvance(gcmd);
}

common::Status AddPrinterObjects(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  int i = 0;
  // Numbering stops at the first gap: with extruder and extruder2 but no extruder1, only the first
  // is created. Objects are registered under their section name, which is how CmdM104 finds them
  // for T.
  for (; i < 99; ++i) {
    const std::string section = i == 0 ? "extruder" : common::Sprintf("extruder%d", i);
    if (!config.HasSection(section)) break;
    auto ex = TRY(PrinterExtruder::New(config.GetSection(section), i));
    RETURN_IF_ERROR(printer->AddObject(section, ex));
  }
  // Named sections are read only when there is no plain "extruder" section. The first one returned
  // gets number 0 and so becomes the active extruder.
  if (i != 0) return common::Ok();
  const auto sections = config.GetPrefixSections("extruder ");
  int n = 0;
  for (const auto& section : sections) {
    auto ex = TRY(PrinterExtruder::New(section, n));
    RETURN_IF_ERROR(printer->AddObject(section.GetName(), ex));
    ++n;
  }
  logging::Warningf("Found %d extruders!", n);
  return common::Ok();
}

}  // namespace zelto::extruder
