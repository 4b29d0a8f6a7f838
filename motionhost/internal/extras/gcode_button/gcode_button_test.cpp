// G-code buttons on the real registry, dispatcher and buttons, with a simulated
// microcontroller for the pins, and analog readings and button reports fed as the
// microcontroller would send them.
#include "motionhost/internal/extras/gcode_button/gcode_button.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/extras/buttons/testing/simulated_board.h"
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
    registrations_ = {query_adc::Register, buttons::Register, Register, buttons::testing::RegisterSimulatedBoard};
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
  // Feeds analog readings of `pin` (sample time, reading) as its input reports them.
  void Feed(const std::string& pin, const std::vector<std::pair<double, double>>& readings) {
    auto adc = Object<buttons::PrinterButtons>("buttons")->AdcButtons(pin);
    ASSERT_TRUE(adc);
    for (const auto& [t, v] : readings) {
      OnReactor([&] { adc->HandleSamples({mcu::ADCSample{t, v}}); }, t);
    }
  }
  // A state report of the microcontroller's button group (one state, pins as read).
  void Press(int state) {
    auto group = Object<buttons::PrinterButtons>("buttons")->Group("mcu");
    ASSERT_TRUE(group);
    const int ack = static_cast<int>(group->AckCount());
    OnReactor(
        [&] {
          group->HandleButtonsState(msgproto::Params{{"ack_count", msgproto::Value(static_cast<std::uint8_t>(ack))},
                                                     {"state", msgproto::Value(msgproto::Bytes{static_cast<std::uint8_t>(state)})},
                                                     {"#receive_time", msgproto::Value(reactor_->Monotonic())}});
        },
        reactor_->Monotonic() + 0.1);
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
  // 2000 ohms presses the lid; it must stay 25 ms before it counts.
  Feed("PC3", {{0.00, Reading(2000)}, {0.01, Reading(2000)}});
  EXPECT_EQ(State("gcode_button lid front"), "RELEASED");
  Feed("PC3", {{0.03, Reading(2000)}, {0.04, Reading(2000)}});
  EXPECT_EQ(State("gcode_button lid front"), "PRESSED");
  EXPECT_EQ(Query("front"), "// front: PRESSED");
  // 7000 ohms: the lid is released and the door pressed; the door's failing press
  // script is logged, and its release still runs when nothing is pressed any more.
  Feed("PC3", {{0.10, Reading(7000)}, {0.13, Reading(7000)}, {0.14, Reading(7000)}});
  Feed("PC3", {{0.20, Reading(20000)}, {0.23, Reading(20000)}, {0.24, Reading(20000)}});
  EXPECT_EQ(recorded_, (Lines{"REC L=lid_down", "REC L=lid_up", "REC FAIL=1", "REC L=door_up"}));
  EXPECT_EQ(State("gcode_button door"), "RELEASED");
  EXPECT_FALSE(printer_->IsShutdown());
}

TEST_F(GCodeButtonTest, DigitalButtonsRunTheirScripts) {
  ASSERT_TRUE(Setup("[gcode_button opening_sensor]\npin: PA3\npress_gcode: REC L=open\n"
                    "release_gcode: REC L=closed\n"
                    "[gcode_button lid]\npin: ^!PA4\npress_gcode: REC L=lid\n"));
  EXPECT_EQ(State("gcode_button opening_sensor"), "RELEASED");
  // PA3 high: pressed. PA4 idles high through its pull-up and is inverted: released.
  Press(0x03);
  EXPECT_EQ(State("gcode_button opening_sensor"), "PRESSED");
  EXPECT_EQ(State("gcode_button lid"), "RELEASED");
  EXPECT_EQ(Query("opening_sensor"), "// opening_sensor: PRESSED");
  // PA3 low and PA4 pulled low in one state: the sensor's release, then the lid's press
  // (in registration order).
  Press(0x00);
  EXPECT_EQ(recorded_, (Lines{"REC L=open", "REC L=closed", "REC L=lid"}));
  EXPECT_EQ(State("gcode_button opening_sensor"), "RELEASED");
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
       "mux command QUERY_BUTTON BUTTON a already registered (a)"},
  };
  for (const Case& c : cases) {
    auto st = Setup(c.config);
    ASSERT_FALSE(st.has_value()) << c.config;
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
  }
}

}  // namespace
}  // namespace zelto::gcode_button
