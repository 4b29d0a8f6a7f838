/*
 * Turns encoder pulses and the extruder's position into presence reports for the runout helper. A
 * pulse moves a threshold to the current position plus the detection length and reports presence;
 * a timer compares the position with that threshold and reports absence once it is reached.
 * Construction only reads options and registers callbacks, while the extruder and the
 * microcontroller are looked up at ready, and pulses before that are ignored. Idle timeout events
 * start and stop the timer.
 */
#include "motionhost/internal/extras/filament_motion_sensor/filament_motion_sensor.h"

#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/filament_switch_sensor/extruder_position.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::filament_motion_sensor {

common::Result<std::shared_ptr<EncoderSensor>> EncoderSensor::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<EncoderSensor> s(new EncoderSensor());
  s->printer_ = config.GetPrinter();
  s->reactor_ = s->printer_->GetReactor();
  const std::string pin = TRY(config.Get("switch_pin"));
  s->extruder_name_ = TRY(config.Get("extruder"));
  s->detection_length_ = TRY(config.GetFloat("detection_length", configfile::Default(7.), configfile::Above(0.)));
  std::shared_ptr<buttons::PrinterButtons> buttons = TRY(buttons::Load(config));
  // The registered callbacks hold the sensor weakly, so they do not keep it alive, and one that
  // fires after it is gone does nothing.
  std::weak_ptr<EncoderSensor> weak = s;
  // Either edge of the encoder's pin is a pulse.
  RETURN_IF_ERROR(buttons->RegisterButtons({pin}, [weak](double eventtime, int) {
    if (auto self = weak.lock()) self->EncoderEvent(eventtime);
  }));
  s->runout_helper_ = TRY(filament_switch_sensor::RunoutHelper::New(config));
  auto handler = [weak](void (EncoderSensor::*fn)()) {
    return [weak, fn](std::span<const value::Value>) -> common::Result<value::Value> {
      auto self = weak.lock();
      if (!self) return value::Value();
      ((*self).*fn)();
      return value::Value();
    };
  };
  s->printer_->RegisterEventHandler("zelto:ready", handler(&EncoderSensor::HandleReady));
  auto wake = [weak](double waketime) {
    return [weak, waketime](std::span<const value::Value>) -> common::Result<value::Value> {
      auto self = weak.lock();
      if (!self) return value::Value();
      // The timer exists only once the ready handler has succeeded; an idle timeout event without
      // it is dropped.
      if (self->extruder_pos_update_timer_) self->reactor_->UpdateTimer(self->extruder_pos_update_timer_, waketime);
      return value::Value();
    };
  };
  // Printing makes the timer due at once. The other two states park it but leave it registered,
  // and pulses still move the threshold meanwhile.
  s->printer_->RegisterEventHandler("idle_timeout:printing", wake(reactor::kNow));
  s->printer_->RegisterEventHandler("idle_timeout:ready", wake(reactor::kNever));
  s->printer_->RegisterEventHandler("idle_timeout:idle", wake(reactor::kNever));
  return s;
}

// A failed lookup is logged and returns before the timer is registered, so the printer keeps
// running without runout sampling.
void EncoderSensor::HandleReady() {
  auto obj = printer_->LookupObject(extruder_name_);
  if (!obj) {
    logging::Errorf("filament_motion_sensor: %s", obj.error().Message());
    return;
  }
  auto position = filament_switch_sensor::PastPositionOf(*obj);
  if (!position) {
    logging::Errorf("filament_motion_sensor: extruder object has wrong type");
    return;
  }
  extruder_ = position->position;
  auto m = printer_->LookupObject("mcu");
  if (!m) {
    logging::Errorf("filament_motion_sensor: %s", m.error().Message());
    return;
  }
  auto mcu = std::dynamic_pointer_cast<mcu::MCU>(*m);
  if (!mcu) {
    logging::Errorf("filament_motion_sensor: mcu object has wrong type");
    return;
  }
  estimated_print_time_ = [mcu](double eventtime) { return mcu->EstimatedPrintTime(eventtime); };
  // Puts the first threshold one detection length ahead, for example at 7 mm for position 0,
  // before the timer first fires.
  UpdateFilamentRunoutPos(std::nullopt);
  std::weak_ptr<EncoderSensor> weak = weak_from_this();
  extruder_pos_update_timer_ = reactor_->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->ExtruderPosUpdateEvent(eventtime) : reactor::kNever;
      },
      reactor::kNow);
}

// The extruder's history is indexed by print time, so the reactor time is first converted to the
// microcontroller's estimate of it. Without a given time the current one is used, and the result
// is 0 while either function is missing.
double EncoderSensor::GetExtruderPos(std::optional<double> eventtime) const {
  if (!extruder_ || !estimated_print_time_) return 0.;
  return extruder_(estimated_print_time_(eventtime.value_or(reactor_->Monotonic())));
}

void EncoderSensor::UpdateFilamentRunoutPos(std::optional<double> eventtime) {
  filament_runout_pos_ = GetExtruderPos(eventtime) + detection_length_;
}

double EncoderSensor::ExtruderPosUpdateEvent(double eventtime) {
  const double pos = GetExtruderPos(eventtime);
  if (!filament_runout_pos_) UpdateFilamentRunoutPos(eventtime);
  // The comparison is strict: after a pulse at 5 mm with a length of 7 mm the threshold is 12, so
  // 11.9 is present and 12 is absent. Retraction lowers the position and therefore stays present.
  runout_helper_->NoteFilamentPresent(eventtime, pos < *filament_runout_pos_);
  return eventtime + 0.25;
}

void EncoderSensor::EncoderEvent(double eventtime) {
  if (!extruder_) return;
  // The threshold moves before presence is reported; with the old one in place, the next sample
  // could report absence again.
  UpdateFilamentRunoutPos(eventtime);
  runout_helper_->NoteFilamentPresent(eventtime, true);
}

void Register() {
  printer::RegisterModule("filament_motion_sensor",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return EncoderSensor::New(c);
                                          })});
}

}  // namespace zelto::extras::filament_motion_sensor
