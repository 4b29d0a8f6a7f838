// Test fixture: a printer with the G-code and pin objects, a pin chip "mcu" whose PWM
// pins record every duty cycle, and the sensor type "fake" whose readings the test
// pushes. Print time equals event time on this chip.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::heaters::testing {

// Stores what the heater sets up and sends, without timing or checks. There is no microcontroller
// behind it: GetMcu returns null, so code under test must not dereference it.
class FakePwm final : public mcu::PWMPin {
 public:
  mcu::MCU* GetMcu() const override { return nullptr; }
  void SetupMaxDuration(double d) override { maxDuration = d; }
  void SetupCycleTime(double c, bool hw) override {
    cycleTime = c;
    hardware = hw;
  }
  void SetupStartValue(double, double) override {}
  void SetPWM(double print_time, double value) override { sent.emplace_back(print_time, value); }
  double maxDuration = 0., cycleTime = 0.;
  // Starts as true, so a false value shows that SetupCycleTime was called and asked for software
  // PWM.
  bool hardware = true;
  // Pairs of print time and duty cycle in call order, repeats included.
  std::vector<std::pair<double, double>> sent;
};

class FakeChip final : public pins::Chip {
 public:
  common::Result<pins::PinObjectPtr> SetupPin(const std::string&, const pins::PinParams& params) override {
    auto pin = std::make_shared<FakePwm>();
    // Keyed by the bare pin name from the parsed parameters; setting up the same pin again
    // replaces the entry, and the map then shows the newer pin.
    pwms[params.Pin] = pin;
    return pin;
  }
  std::map<std::string, std::shared_ptr<FakePwm>> pwms;
};

class FakeSensor final : public Sensor {
 public:
  // The heater schedules its output one interval after a reading, so a reading at 10.0 leads to a
  // duty cycle stamped 10.3.
  double GetReportTimeDelta() override { return 0.3; }
  void SetupCallback(TemperatureCallback cb) override { callback = std::move(cb); }
  void SetupMinMax(double lo, double hi) override { range = {lo, hi}; }
  // Filled in by the heater; a test calls it with a read time and a temperature to play the part
  // of the receive thread.
  TemperatureCallback callback;
  std::pair<double, double> range;
};

class HeatersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModule();
    reactor_ = reactor::Reactor::New();
    args_ = std::make_shared<value::Map>();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args_);
    // The "gcode" object must exist before Load, because creating the heaters registry looks it up
    // to register its commands.
    ASSERT_TRUE(gcode::AddEarlyPrinterObjects(printer_.get()).has_value());
    printer_->LookupAs<gcode::GCodeDispatch>("gcode")->RegisterOutputHandler(
        [this](const std::string& msg) { output_.push_back(msg); });
  }

  static void RegisterModule() {
    // The module table outlives a single test, so the module is registered by the first test only.
    if (!printer::LookupModule("heaters")) Register();
  }

  // Loads the sections of `text` in file order; the first error.
  common::Status Load(const std::string& text) {
    auto fc = configfile::BuildFileConfig(text, "printer.cfg");
    if (!fc) return common::Fail(fc.error());
    config_ = std::make_unique<configfile::ConfigWrapper>(
        printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr, "printer");
    // Lets a test call Load more than once: the pins object and the chip from the first call are
    // kept.
    if (!printer_->LookupObjectDefault("pins", nullptr)) {
      RETURN_IF_ERROR(pins::AddPrinterObjects(*config_));
      RETURN_IF_ERROR(printer_->LookupAs<pins::PrinterPins>("pins")->RegisterChip("mcu", &chip_));
    }
    auto heaters = TRY(LoadHeaters(*config_));
    // Must precede the section loop, whose heaters name this type. The sensors are kept in
    // creation order, so with heater sections alone `sensors_[0]` belongs to the first one in the
    // text.
    heaters->AddSensorFactory("fake", [this](const configfile::ConfigWrapper&) -> common::Result<SensorPtr> {
      sensors_.push_back(std::make_shared<FakeSensor>());
      return sensors_.back();
    });
    // Heater sections become heaters of the registry, as the heater modules make them.
    for (const std::string& section : config_->GetFileConfig().Sections()) {
      if (section.rfind("heater_generic ", 0) == 0) {
        (void)TRY(heaters->SetupHeater(config_->GetSection(section)));
      } else {
        (void)TRY(printer_->LoadObject(*config_, section, configfile::ObjectPtr()));
      }
    }
    return common::Ok();
  }


 public:
  // A heater section with the fake sensor on pin `pin`, plus `extra` options.
  static std::string HeaterSection(const std::string& name, const std::string& pin, const std::string& extra) {
    // The range is 0 to 150, so a target of 200 is refused. Several extra options are passed as
    // one string with line breaks between them.
    return "[" + name + "]\nsensor_type: fake\nheater_pin: " + pin + "\nmin_temp: 0\nmax_temp: 150\n" + extra + "\n";
  }

 protected:
  std::shared_ptr<PrinterHeaters> Heaters() { return printer_->LookupAs<PrinterHeaters>("heaters"); }
  // Until this is called M105 answers "T:0" and the short wait names are not registered.
  void Ready() { (void)printer_->SendEvent("zelto:ready"); }
  // Runs a G-code line; the reply lines, errors included.
  std::vector<std::string> Gcode(const std::string& line) {
    auto gcode = printer_->LookupAs<gcode::GCodeDispatch>("gcode");
    output_.clear();
    // Commands run inside a reactor callback because a wait suspends itself with Pause. End then
    // lets Run return, so the references captured here stay valid; a wait that is never satisfied
    // keeps Run from returning.
    reactor_->RegisterCallback([&](double) {
      (void)gcode->ProcessCommands({line}, false);
      reactor_->End();
      return value::Value();
    });
    EXPECT_TRUE(reactor_->Run().has_value());
    return output_;
  }

  // Declared before the printer, which holds a raw pointer to it: members are destroyed in reverse
  // order, so the reactor goes last.
  std::unique_ptr<reactor::Reactor> reactor_;
  std::shared_ptr<value::Map> args_;
  std::unique_ptr<printer::Printer> printer_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  FakeChip chip_;
  std::vector<std::shared_ptr<FakeSensor>> sensors_;
  std::vector<std::string> output_;
};

}  // namespace zelto::heaters::testing
