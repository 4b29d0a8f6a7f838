// A printer for the tests of the fan kinds, on top of the outputs fixture (recording pins
// "rec:NAME", a tool head and motion queuing the test drives): the "webhooks" object,
// heater_generic sections, and the sensor type "fake" whose readings the test pushes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/heater_generic/heater_generic.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::testing {

class PushedSensor final : public heaters::Sensor {
 public:
  double GetReportTimeDelta() override { return 0.3; }
  void SetupCallback(heaters::TemperatureCallback cb) override { callback = std::move(cb); }
  void SetupMinMax(double, double) override {}
  heaters::TemperatureCallback callback;
};

class FansFixture : public OutputsFixture {
 protected:
  // Builds the printer and loads every section of `sections` in file order; the first
  // error. Modules must be registered by the test.
  common::Status BuildFans(const std::string& sections) {
    if (!printer::LookupModule("heaters")) heaters::Register();
    if (!printer::LookupModule("heater_generic")) heater_generic::Register();
    if (!BuildOutputs(sections)) return common::Fail(errors::NewConfigError("printer build failed"));
    wh_ = webhooks::WebHooks::New(*printer_);
    RETURN_IF_ERROR(printer_->AddObject("webhooks", wh_));
    auto registry = TRY(heaters::LoadHeaters(*config_));
    registry->AddSensorFactory("fake", [this](const configfile::ConfigWrapper&) -> common::Result<heaters::SensorPtr> {
      sensors_.push_back(std::make_shared<PushedSensor>());
      return heaters::SensorPtr(sensors_.back());
    });
    for (const std::string& section : config_->GetFileConfig().Sections()) {
      if (section == "mcu" || section.starts_with("mcu ")) continue;
      (void)TRY(Load(section));
    }
    return common::Ok();
  }
  // A heater section on the fake sensor.
  static std::string Heater(const std::string& name, const std::string& pin) {
    return "[heater_generic " + name + "]\nsensor_type: fake\nheater_pin: " + pin +
           "\nmin_temp: 0\nmax_temp: 300\ncontrol: watermark\n";
  }
  heaters::HeaterPtr HeaterOf(const std::string& name) {
    return *printer_->LookupAs<heaters::PrinterHeaters>("heaters")->LookupHeater(name);
  }
  // The effective speed a fan object reports.
  double Speed(const std::string& object) {
    auto status = printer_->LookupAs<configfile::StatusProvider>(object);
    return status ? status->GetStatus(0.).Find("speed")->AsNumber() : -1.;
  }

  std::shared_ptr<webhooks::WebHooks> wh_;
  std::vector<std::shared_ptr<PushedSensor>> sensors_;
};

}  // namespace zelto::extras::testing
