// The printer objects "filament_motion_sensor NAME": an encoder wheel whose pin toggles
// while filament moves past it. The filament counts as present while the extruder has
// pushed less than `detection_length` since the last pulse; beyond that it is reported
// absent to the runout helper, so a jam and a runout look the same.
//
// Everything runs on the reactor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/filament_switch_sensor/runout_helper.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::filament_motion_sensor {

class EncoderSensor final : public configfile::PrinterObject,
                            public configfile::StatusProvider,
                            public std::enable_shared_from_this<EncoderSensor> {
 public:
  static common::Result<std::shared_ptr<EncoderSensor>> New(const configfile::ConfigWrapper& config);
  value::Value GetStatus(double eventtime) override { return runout_helper_->GetStatus(eventtime); }

 private:
  EncoderSensor() = default;
  void HandleReady();
  double GetExtruderPos(std::optional<double> eventtime) const;
  void UpdateFilamentRunoutPos(std::optional<double> eventtime);
  double ExtruderPosUpdateEvent(double eventtime);
  void EncoderEvent(double eventtime);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::shared_ptr<filament_switch_sensor::RunoutHelper> runout_helper_;
  std::string extruder_name_;
  double detection_length_ = 7.;
  std::function<double(double)> extruder_;            // past filament position; empty until ready
  std::function<double(double)> estimated_print_time_;  // of the main microcontroller; empty until ready
  std::optional<double> filament_runout_pos_;
  reactor::TimerPtr extruder_pos_update_timer_;
};

// Registers the module "filament_motion_sensor" (named sections only).
void Register();

}  // namespace zelto::extras::filament_motion_sensor
