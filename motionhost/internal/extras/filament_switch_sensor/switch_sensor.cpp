/*
 * Builds a filament sensor from its config section: it loads the buttons module, creates the
 * runout helper, and registers the switch pin so that debounced reports reach the helper, any
 * nonzero state meaning filament is present.
 */
#include "motionhost/internal/extras/filament_switch_sensor/switch_sensor.h"

#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::filament_switch_sensor {

common::Result<std::shared_ptr<SwitchSensor>> SwitchSensor::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<buttons::PrinterButtons> buttons = TRY(buttons::Load(config));
  std::shared_ptr<SwitchSensor> s(new SwitchSensor());
  s->runout_helper_ = TRY(RunoutHelper::New(config));
  const std::string pin = TRY(config.Get("switch_pin"));
  // The callback holds the helper weakly, so the button registration does not keep it alive; a
  // report that comes after the helper is gone is dropped.
  std::weak_ptr<RunoutHelper> helper = s->runout_helper_;
  RETURN_IF_ERROR(buttons->RegisterDebounceButton(
      pin,
      [helper](double eventtime, int state) {
        if (auto h = helper.lock()) h->NoteFilamentPresent(eventtime, state != 0);
      },
      config));
  return s;
}

void Register() {
  printer::RegisterModule("filament_switch_sensor",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return SwitchSensor::New(c);
                                          })});
}

}  // namespace zelto::extras::filament_switch_sensor
