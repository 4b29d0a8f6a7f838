/*
 * Shifts Z moves to make up for thermal growth, in proportion to how far a smoothed sensor
 * temperature has drifted from a reference. Sensor callbacks feed the smoothed value under a
 * mutex, and the move path reads it when it works out a new offset. On connect the object puts
 * itself in front of the existing move transform: Move adds the offset on the way down and
 * GetPosition takes it out on the way back. No offset is computed until homing Z or a manual
 * command has set a reference.
 */
#include "motionhost/internal/extras/z_thermal_adjust/z_thermal_adjust.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::z_thermal_adjust {

namespace {

using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

// Both event handlers end with this, so trouble during connect is logged and not returned as an
// error of the event.
common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

}  // namespace

common::Result<std::shared_ptr<ZThermalAdjuster>> ZThermalAdjuster::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<ZThermalAdjuster> z(new ZThermalAdjuster());
  z->printer_ = config.GetPrinter();
  z->adjust_enable_ = true;
  z->temp_coeff_ = TRY(config.GetFloat("temp_coeff", Default(0.0), Min(-1.0), Max(1.0)));
  z->off_above_z_ = TRY(config.GetFloat("z_adjust_off_above", Default(99999999.0)));
  z->max_z_adjust_mm_ = TRY(config.GetFloat("max_z_adjustment", Default(99999999.0)));
  // The callbacks capture a weak pointer, so being registered does not keep the object alive, and
  // a call that comes after its end does nothing.
  std::weak_ptr<ZThermalAdjuster> weak = z;
  z->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->HandleConnect();
    return Done();
  });
  z->printer_->RegisterEventHandler("homing:home_rails_end", [weak](std::span<const value::Value> args) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->HandleHomingMoveEnd(args);
    return Done();
  });
  const double smooth_time = TRY(config.GetFloat("smooth_time", Default(2.0), Above(0.0)));
  // The Above(0.0) bound on smooth_time keeps this division valid.
  z->inv_smooth_time_ = 1.0 / smooth_time;
  z->min_temp_ = TRY(config.GetFloat("min_temp", Min(-273.15)));
  // Reading min_temp first lets it serve as the lower bound here, so an empty or reversed range is
  // rejected.
  z->max_temp_ = TRY(config.GetFloat("max_temp", Above(z->min_temp_)));
  auto heaters = TRY(heaters::LoadHeaters(config));
  z->sensor_ = TRY(heaters->SetupSensor(config));
  z->sensor_->SetupMinMax(z->min_temp_, z->max_temp_);
  z->sensor_->SetupCallback([weak](double read_time, double temp) {
    if (auto self = weak.lock()) self->TemperatureCallback(read_time, temp);
  });
  RETURN_IF_ERROR(heaters->RegisterSensor(config, z));
  z->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(z->printer_->LookupObject("gcode")));
  if (!z->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(z->gcode_->RegisterCommand(
      "SET_Z_THERMAL_ADJUST",
      [weak](gcode::GCodeCommand& g) {
        auto self = weak.lock();
        return self ? self->CmdSetZThermalAdjust(g) : common::Ok();
      },
      {gcode::Desc("Set/query Z Thermal Adjust parameters.")}));
  return z;
}

// ---- The sensor -------------------------------------------------------------------------

void ZThermalAdjuster::TemperatureCallback(double read_time, double temp) {
  std::lock_guard<std::mutex> guard(lock_);
  last_temp_ = temp;
  // The weight grows with the time since the last reading and stops at 1. With a smooth_time of 2
  // s, a reading 0.5 s later weighs 0.25, so 20 moves to 21 when 24 is measured; after 2 s or more
  // the new reading replaces the old value. Without the cap a long gap would overshoot.
  const double w = std::min((read_time - last_temp_time_) * inv_smooth_time_, 1.0);
  last_temp_time_ = read_time;
  smoothed_temp_ += w * (temp - smoothed_temp_);
  // The first reading sets both extremes, so their initial values never enter the measured range.
  if (!have_reading_) {
    measured_min_ = measured_max_ = smoothed_temp_;
    have_reading_ = true;
  } else {
    measured_min_ = std::min(measured_min_, smoothed_temp_);
    measured_max_ = std::max(measured_max_, smoothed_temp_);
  }
}

// Takes lock_, which is not recursive, so code already holding it must read smoothed_temp_
// directly, as GetStatus does.
double ZThermalAdjuster::SmoothedTemp() const {
  std::lock_guard<std::mutex> guard(lock_);
  return smoothed_temp_;
}

std::pair<double, double> ZThermalAdjuster::GetTemp(double) { return {SmoothedTemp(), 0}; }

std::pair<bool, std::string> ZThermalAdjuster::Stats(double) {
  return {false, common::Sprintf("%s: temp=%.1f", "z_thermal_adjust", SmoothedTemp())};
}

value::Value ZThermalAdjuster::GetStatus(double) {
  std::lock_guard<std::mutex> guard(lock_);
  return value::Map{{"temperature", smoothed_temp_},
                    {"measured_min_temp", heaters::RoundTemp(measured_min_)},
                    {"measured_max_temp", heaters::RoundTemp(measured_max_)},
                    {"current_z_adjust", z_adjust_mm_},
                    {"z_adjust_ref_temperature", ref_temperature_},
                    // Without the transform in place nothing is adjusted, whatever ENABLE says.
                    {"enabled", adjust_enable_ && installed_}};
}

// ---- The transform ------------------------------------------------------------------------

std::vector<double> ZThermalAdjuster::CalcAdjust(const std::vector<double>& pos) {
  // Above the height limit, or without a reference, the offset is frozen and not removed: the last
  // value is still added below, which avoids a jump in Z.
  if (pos[2] < off_above_z_ && has_reference_) {
    // With a coefficient of 0.01 and a rise of 10 degrees, a is -0.1 mm; if max_z_adjust_mm_ is
    // 0.05, the offset becomes -0.05.
    const double a = -temp_coeff_ * (SmoothedTemp() - ref_temperature_);
    const double sign = a > 0 ? 1 : -1;
    // A change of no more than one Z step is ignored, so sensor noise does not keep altering the
    // offset.
    if (std::fabs(a - z_adjust_mm_) > z_step_dist_) {
      z_adjust_mm_ = std::fabs(a) < max_z_adjust_mm_ ? a : sign * max_z_adjust_mm_;
    }
  }
  last_z_adjust_mm_ = z_adjust_mm_;
  std::vector<double> out = pos;
  out[2] += z_adjust_mm_;
  return out;
}

// Inverse of CalcAdjust as long as z_adjust_mm_ has not changed in between, which is why it
// computes no new offset.
std::vector<double> ZThermalAdjuster::CalcUnadjust(const std::vector<double>& pos) const {
  std::vector<double> out = pos;
  out[2] -= z_adjust_mm_;
  return out;
}

// This is more than a query: CalcAdjust may update the offset for later moves. The position has to
// be unadjusted first, with the offset still in force. Before connect there is neither a next
// transform nor a toolhead, and zeros are used.
std::vector<double> ZThermalAdjuster::GetPosition() {
  const std::vector<double> pos =
      next_ ? next_->GetPosition() : (toolhead_ ? toolhead_->GetPosition() : std::vector<double>{0, 0, 0, 0});
  const std::vector<double> unadjusted = CalcUnadjust(pos);
  last_position_ = CalcAdjust(unadjusted);
  return unadjusted;
}

common::Status ZThermalAdjuster::Move(const std::vector<double>& newpos, double speed) {
  std::vector<double> pos;
  // A move that leaves X and Y unchanged, such as a pure Z move, reuses the last offset, so its
  // length is exactly what was asked for. Switching the adjustment off takes the same path: the
  // offset stays in place and merely stops following the temperature.
  if ((newpos[0] == last_position_[0] && newpos[1] == last_position_[1]) || !adjust_enable_) {
    pos = newpos;
    pos[2] += last_z_adjust_mm_;
  } else {
    pos = CalcAdjust(newpos);
  }
  const common::Status st = next_ ? next_->Move(pos, speed) : toolhead_->Move(pos, speed);
  // Stores the position as requested, without the offset; the comparison above needs only X and Y,
  // which the offset never touches.
  last_position_ = newpos;
  return st;
}

// Every early return leaves installed_ false. The object then still works as a temperature sensor
// but adjusts no moves.
void ZThermalAdjuster::HandleConnect() {
  auto th_obj = printer_->LookupObject("toolhead");
  auto gm_obj = printer_->LookupObject("gcode_move");
  if (!th_obj || !gm_obj) {
    logging::Errorf("z_thermal_adjust: %s", (!th_obj ? th_obj.error() : gm_obj.error()).Message());
    return;
  }
  auto toolhead = homing::AsHomingToolHead(*th_obj);
  if (!toolhead) {
    logging::Errorf("z_thermal_adjust: toolhead object has wrong type");
    return;
  }
  auto gm = std::dynamic_pointer_cast<gcode_move::GCodeMove>(*gm_obj);
  if (!gm) {
    logging::Errorf("z_thermal_adjust: gcode_move object has wrong type");
    return;
  }
  // The transform that was active before is handed back and becomes next_, so the two are chained;
  // when there is none, moves go straight to the toolhead.
  auto next = gm->SetMoveTransform(shared_from_this(), true);
  if (!next) {
    logging::Errorf("z_thermal_adjust: %s", next.error().Message());
    return;
  }
  toolhead_ = *toolhead;
  next_ = *next;
  gcode_move_ = gm;
  installed_ = true;
  bool found = false;
  for (const auto& s : toolhead_->GetKinematics()->GetSteppers()) {
    if (s->GetName() == "stepper_z") {
      // The step distance is the threshold CalcAdjust uses for changes too small to matter.
      z_step_dist_ = s->GetStepDist();
      found = true;
    }
  }
  if (!found) logging::Warningf("z_thermal_adjust: stepper_z not found, applying every adjustment");
}

void ZThermalAdjuster::HandleHomingMoveEnd(std::span<const value::Value> args) {
  if (args.empty()) return;
  auto homing = args[0].AsObject<homing::Homing>();
  if (!homing) return;
  const std::vector<int> axes = homing->GetAxes();
  // Axis 2 is Z; homing only X or Y must not disturb the reference.
  if (std::find(axes.begin(), axes.end(), 2) == axes.end()) return;
  // Homing defines Z afresh at the present temperature, so that becomes the reference, any manual
  // one is dropped and the offset starts again from 0.
  ref_temperature_ = SmoothedTemp();
  ref_temp_override_ = false;
  has_reference_ = true;
  z_adjust_mm_ = 0;
}

common::Status ZThermalAdjuster::CmdSetZThermalAdjust(gcode::GCodeCommand& gcmd) {
  std::optional<std::int64_t> enable;
  std::optional<double> coeff, ref;
  // All parameters are parsed before any is stored, so one bad value leaves every setting as it
  // was. The presence checks keep an omitted parameter apart from an explicit 0.
  if (gcmd.GetOptional("ENABLE")) enable = TRY(gcmd.GetIntOpts("ENABLE", 0, false, {gcode::Min(0), gcode::Max(1)}));
  if (gcmd.GetOptional("TEMP_COEFF")) coeff = TRY(gcmd.GetFloatOpts("TEMP_COEFF", 0, false, {gcode::Min(-1), gcode::Max(1)}));
  if (gcmd.GetOptional("REF_TEMP")) ref = TRY(gcmd.GetFloatOpts("REF_TEMP", 0, false, {gcode::Min(-273.15)}));
  if (ref) {
    ref_temperature_ = *ref;
    ref_temp_override_ = true;
    // A manual reference is enough to start adjusting, even if Z has not been homed.
    has_reference_ = true;
  }
  if (coeff) temp_coeff_ = *coeff;
  // Only a real change resets the position held by gcode_move; repeating the current ENABLE value
  // has no effect.
  if (enable && (*enable != 0) != adjust_enable_) {
    adjust_enable_ = *enable != 0;
    if (auto gm = gcode_move_.lock()) gm->ResetLastPosition();
  }
  // Reports the same combined state as GetStatus, so ENABLE=1 still shows as disabled when connect
  // could not install the transform.
  const bool enabled = adjust_enable_ && installed_;
  gcmd.RespondInfo(common::Sprintf(
      "enable: %s\ntemp_coeff: %f mm/degC\nref_temp: %.2f degC%s\n-------------------\nCurrent Z temp: %.2f "
      "degC\nApplied Z adjustment: %.4f mm",
      enabled ? "1 (enabled)" : "0 (disabled)", temp_coeff_, ref_temperature_, ref_temp_override_ ? " (manual)" : "",
      SmoothedTemp(), z_adjust_mm_));
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(ZThermalAdjuster::New(config));
}

void Register() { printer::RegisterModule("z_thermal_adjust", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::z_thermal_adjust
