// G-code buttons on the real registry, dispatcher and button debouncing, with a
// simulated microcontroller for the pins and analog readings fed as the pin would.
#include "motionhost/internal/extras/gcode_button/gcode_button.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/query_adc/query_adc.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::gcode_button {
namespace {

using Lines = std::vector<std::string>;

// The macro test printer with a simulated board: the section "test_board", loaded
// first, adds the pin registry and a simulated microcontroller "mcu".
class GCodeButtonTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    registrations_ = {query_adc::Register, buttons::Register, Register, [] {
                        printer::RegisterModule(
                            "test_board",
                            printer::Module{[](const configfile::ConfigWrapper& c) -> common::Result<configfile::ObjectPtr> {
                                              auto* printer = dynamic_cast<printer::Printer*>(c.GetPrinter());
                                              RETURN_IF_ERROR(pins::AddPrinterObjects(c));
                                              auto mcu = mcu::MCU::MakeSimulated(printer, "mcu");
                                              RETURN_IF_ERROR(printer->AddObject("mcu", mcu));
                                              RETURN_IF_ERROR(
                                                  printer->LookupAs<pins::PrinterPins>("pins")->RegisterChip("mcu", mcu.get()));
                                              return configfile::ObjectPtr(std::make_shared<configfile::PrinterObject>());
                                            },
                                            nullptr});
                      }};
  }
  void TearDown() override {
    PrinterFixture::TearDown();
    logging::SetLevel(old_level_);
  }
  common::Status Setup(const std::string& text) {
    printer_.reset();  // objects of an earlier printer go before its reactor
    RETURN_IF_ERROR(Build("[test_board]\n" + text));
    RETURN_IF_ERROR(gcode_->RegisterCommand("REC", [this](gcode::GCodeCommand& g) -> common::Status {
      recorded_.push_back(g.GetCommandline());
      if (g.GetOptional("FAIL")) return common::Fail(errors::NewCommandError("REC failed"));
      return common::Ok();
    }));
    return Start();
  }
  // Runs `fn` on the reactor, then lets virtual time reach `until`.
  void OnReactor(std::function<void()> fn, double until) {
    reactor::Reactor* r = reactor_.get();
    r->RegisterCallback([&, r, until](double) {
      fn();
      r->Pause(until);
      r->End();
      return value::Value();
    });
    ASSERT_TRUE(r->Run().has_value());
  }
  // Feeds analog readings of `pin` at the given times.
  void Feed(const std::string& pin, const std::vector<std::pair<double, double>>& readings) {
    auto b = Object<buttons::PrinterButtons>("buttons");
    for (const auto& [t, v] : readings) {
      OnReactor([&] { b->HandleAdcReadings(pin, reactor_->Monotonic(), v); }, t);
    }
  }
  std::string State(const std::string& section) {
    return Object<GCodeButton>(section)->GetStatus(0).Find("state")->AsText();
  }
  std::string Query(const std::string& name) {
    TakeOutput();
    OnReactor([&] { (void)gcode_->RunScript("QUERY_BUTTON BUTTON=" + name); }, reactor_->Monotonic());
    const Lines out = TakeOutput();
    return out.empty() ? "" : out.back();
  }

  int old_level_ = 0;
  Lines recorded_;
};

// A reading for a resistance behind the 4700 ohm pull-up.
double Reading(double ohms) { return ohms / (ohms + 4700.0); }

TEST_F(GCodeButtonTest, AnalogButtonsShareAPinAndRunTheirScripts) {
  ASSERT_TRUE(Setup("[gcode_button lid front]\npin: PC3\nanalog_range: 1000, 3000\npress_gcode: REC L=lid_down\n"
                    "release_gcode: REC L=lid_up\n"
                    "[gcode_button door]\npin: PC3\nanalog_range: 5000, 9000\npress_gcode: REC FAIL=1\n"
                    "release_gcode: REC L=door_up\n"));
  EXPECT_EQ(State("gcode_button lid front"), "RELEASED");
  EXPECT_EQ(Query("front"), "// front: RELEASED");
  // The first stable reading sets every button's state: the door's release runs.
  // 2000 ohms presses the lid; it must stay 25 ms before it counts.
  Feed("PC3", {{0.00, Reading(2000)}, {0.01, Reading(2000)}});
  EXPECT_EQ(State("gcode_button lid front"), "RELEASED");
  Feed("PC3", {{0.03, Reading(2000)}, {0.04, Reading(2000)}});
  EXPECT_EQ(State("gcode_button lid front"), "PRESSED");
  EXPECT_EQ(Query("front"), "// front: PRESSED");
  // 7000 ohms: the lid is released and the door pressed; the door's failing press
  // script is logged, and its release still runs.
  Feed("PC3", {{0.10, Reading(7000)}, {0.13, Reading(7000)}, {0.14, Reading(7000)}});
  Feed("PC3", {{0.20, Reading(20000)}, {0.23, Reading(20000)}, {0.24, Reading(20000)}});
  EXPECT_EQ(recorded_, (Lines{"REC L=lid_down", "REC L=door_up", "REC L=lid_up", "REC FAIL=1", "REC L=door_up"}));
  EXPECT_EQ(State("gcode_button door"), "RELEASED");
  EXPECT_FALSE(printer_->IsShutdown());
}

TEST_F(GCodeButtonTest, DigitalButtonOnASimulatedBoardStaysReleased) {
  ASSERT_TRUE(Setup("[gcode_button opening_sensor]\npin: PA3\npress_gcode:\n"));
  EXPECT_EQ(State("gcode_button opening_sensor"), "RELEASED");
  EXPECT_EQ(Query("opening_sensor"), "// opening_sensor: RELEASED");
}

TEST_F(GCodeButtonTest, ConfigurationErrors) {
  struct Case {
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {"[gcode_button b]\npress_gcode: REC\n", "Option 'pin' in section 'gcode_button b' must be specified"},
      {"[gcode_button b]\npin: PA3\n", "Option 'press_gcode' in section 'gcode_button b' must be specified"},
      {"[gcode_button b]\npin: PC3\nanalog_range: 1\npress_gcode: REC\n",
       "Option 'analog_range' in section 'gcode_button b' must have 2 elements"},
      {"[gcode_button b]\npin: PC3\nanalog_range: 1,2\nanalog_pullup_resistor: 0\npress_gcode: REC\n",
       "Option 'analog_pullup_resistor' in section 'gcode_button b' must be above 0.0"},
      {"[gcode_button b]\npin: PA3\ndebounce_delay: -1\npress_gcode: REC\n",
       "Option 'debounce_delay' in section 'gcode_button b' must have minimum of 0.0"},
      {"[gcode_button a]\npin: PA3\npress_gcode: REC\n[gcode_button x a]\npin: PA4\npress_gcode: REC\n",
       "mux command QUERY_BUTTON BUTTON a already registered (map[a:"},
  };
  for (const Case& c : cases) {
    auto st = Setup(c.config);
    ASSERT_FALSE(st.has_value()) << c.config;
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
  }
}

TEST(AdcPressedTest, BoundsAreExclusiveAndReadingsClamped) {
  struct Case {
    double reading, lower, upper;
    bool want;
  };
  const Case cases[] = {
      {0.5, 4000, 5000, true},    // 4700 ohms
      {0.5, 4700, 5000, false},   // on the lower bound
      {0.5, 4000, 4700, false},   // on the upper bound
      {0.0, 0, 1, true},          // clamped to 0.00001: about 0.047 ohms
      {1.0, 1e8, 1e9, true},      // clamped to 0.99999: about 4.7e8 ohms
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buttons::AdcPressed(c.reading, c.lower, c.upper, 4700), c.want) << c.reading << " " << c.lower;
  }
}

TEST(DebouncerTest, ChangesWithinTheDelayAreIgnored) {
  auto reactor = reactor::Reactor::NewTimeCalculator();
  std::vector<std::pair<double, int>> got;
  buttons::Debouncer d(reactor.get(), 0.1, [&](double t, int s) { got.emplace_back(t, s); });
  reactor::Reactor* r = reactor.get();
  r->RegisterCallback([&](double) {
    d.Raw(0.0, 0);  // before the first adopted state anything counts
    r->Pause(0.2);
    d.Raw(0.2, 1);
    r->Pause(0.25);
    d.Raw(0.25, 0);  // back within the delay: nothing
    r->Pause(0.5);
    d.Raw(0.5, 1);
    r->Pause(0.7);
    r->End();
    return value::Value();
  });
  ASSERT_TRUE(r->Run().has_value());
  EXPECT_EQ(got, (std::vector<std::pair<double, int>>{{0.0, 0}, {0.5, 1}}));
}

}  // namespace
}  // namespace zelto::gcode_button
