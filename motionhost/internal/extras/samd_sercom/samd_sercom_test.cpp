#include "motionhost/internal/extras/samd_sercom/samd_sercom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/board_pins/board_pins.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/extras/static_digital_output/static_digital_output.h"
#include "motionhost/internal/extras/static_pwm_clock/static_pwm_clock.h"
#include "motionhost/internal/logging/testing/capture_log.h"

// The modules that only add configuration commands: SERCOM pins, static outputs and
// PWM clocks.
namespace zelto::extras::samd_sercom {
namespace {

class ConfigOnlyTest : public testing::OutputsFixture {
 protected:
  void SetUp() override {
    Register();
    board_pins::Register();
    static_digital_output::Register();
    static_pwm_clock::Register();
  }
  void TearDown() override {
    logging::SetOutput(nullptr);
    OutputsFixture::TearDown();
  }
  // Builds, loads every section in file order, connects; the first error.
  std::string LoadAll(const std::string& sections) {
    if (!BuildOutputs(sections)) return "build failed";
    for (const std::string& s : fileconfig_->Sections()) {
      if (s.starts_with("mcu")) continue;
      if (auto r = Load(s); !r) return r.error().Message();
    }
    return ErrorText(TryConnect());
  }
  std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
};

TEST_F(ConfigOnlyTest, SercomPinsAreAssignedInTheOrderTransmitClockReceive) {
  ASSERT_EQ(LoadAll("[board_pins]\naliases: SDA=PA8\n"
                    "[samd_sercom spi]\nsercom: sercom1\ntx_pin: SDA\nrx_pin: PA10\nclk_pin: PA9\n"
                    "[samd_sercom uart]\nsercom: sercom2\ntx_pin: PB2\nclk_pin: PB3\n"),
            "");
  const std::vector<std::string> want = {
      "set_sercom_pin bus=sercom1 sercom_pin_type=tx pin=PA8",
      "set_sercom_pin bus=sercom1 sercom_pin_type=clk pin=PA9",
      "set_sercom_pin bus=sercom1 sercom_pin_type=rx pin=PA10",
      "set_sercom_pin bus=sercom2 sercom_pin_type=tx pin=PB2",
      "set_sercom_pin bus=sercom2 sercom_pin_type=clk pin=PB3",
  };
  EXPECT_EQ(Matching(ConfigCmds(), "set_sercom_pin"), want);
  // The unit and pin names are encoded against the board's dictionary.
  std::string decoded;
  for (const auto& line : DecodedOutput()) decoded += line + "\n";
  for (const auto& line : want) EXPECT_NE(decoded.find(line), std::string::npos) << line << " in\n" << decoded;
}

TEST_F(ConfigOnlyTest, SercomErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[samd_sercom spi]\nsercom: sercom1\ntx_pin: PA8\nclk_pin: aux:PA9\n",
       "samd_sercom spi: SERCOM pins must be on same mcu"},
      {"[samd_sercom spi]\nsercom: sercom1\ntx_pin: PA8\nrx_pin: aux:PA9\nclk_pin: PA10\n",
       "samd_sercom spi: SERCOM pins must be on same mcu"},
      {"[samd_sercom spi]\nsercom: sercom1\ntx_pin: rec:T\nclk_pin: PA9\n", "Internal error: pin chip has wrong type"},
      {"[samd_sercom spi]\nsercom: sercom1\ntx_pin: !PA8\nclk_pin: PA9\n",
       "Invalid pin description '!PA8'\nFormat is: [chip_name:] pin_name"},
      {"[samd_sercom spi]\nsercom: sercom1\ntx_pin: PA8\n", "Option 'clk_pin' in section 'samd_sercom spi' must be specified"},
      // The unit name goes into the command as it stands: one word only.
      {"[samd_sercom spi]\nsercom: sercom1 pin=PA2\ntx_pin: PA8\nclk_pin: PA9\n",
       "Option 'sercom' in section 'samd_sercom spi' must be a single name without spaces or '=', not 'sercom1 pin=PA2'"},
      {"[samd_sercom spi]\nsercom: bus=1\ntx_pin: PA8\nclk_pin: PA9\n",
       "Option 'sercom' in section 'samd_sercom spi' must be a single name without spaces or '=', not 'bus=1'"},
      {"[samd_sercom]\nsercom: sercom1\n", "Unable to load module 'samd_sercom'"},
  };
  for (auto [sections, want] : cases) {
    EXPECT_EQ(LoadAll(sections), want) << sections;
    TearDown();
  }
}

TEST_F(ConfigOnlyTest, StaticDigitalOutputsHoldTheirLevelFromTheConfiguration) {
  ASSERT_EQ(LoadAll("[static_digital_output leds]\npins: !PA1, PA2\n"
                    "[static_digital_output aux_leds]\npins: aux:PB7\n"),
            "");
  EXPECT_EQ(Matching(ConfigCmds(), "set_digital_out"),
            (std::vector<std::string>{"set_digital_out pin=PA1 value=0", "set_digital_out pin=PA2 value=1"}));
  EXPECT_EQ(Matching(ConfigCmds("mcu aux"), "set_digital_out"),
            (std::vector<std::string>{"set_digital_out pin=PB7 value=1"}));
}

TEST_F(ConfigOnlyTest, StaticDigitalOutputErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[static_digital_output a]\npins: PA1\n[static_digital_output b]\npins: PA3, PA1\n",
       "pin PA1 used multiple times in config"},
      {"[static_digital_output a]\npins: rec:X\n", "Internal error: pin chip is not an mcu"},
      {"[static_digital_output a]\npins: ^PA1\n",
       "Invalid pin description '^PA1'\nFormat is: [!] [chip_name:] pin_name"},
  };
  for (auto [sections, want] : cases) {
    EXPECT_EQ(LoadAll(sections), want) << sections;
    TearDown();
  }
}

// The frequency must divide the microcontroller clock; the message shows both clocks
// and the section as a configuration excerpt.
TEST(StaticPwmClockCheck, DivisibilityAndDuty) {
  struct Case {
    std::uint64_t clock;
    double frequency;
    const char* error;  // empty: accepted
    bool warn;
  };
  const Case cases[] = {
      {72000000, 100., "", false},
      {72000000, 7.,
       "\n            # Frequency output must be without remainder, 72000000 != 71999998\n"
       "            [static_pwm_clock c]\n            frequency = 7.000000\n            ",
       false},
      {72000000, 24000000., "", true},  // a third of the clock: duty 1/3
      {72000000, 72000000., "", true},  // the clock itself: duty 0
      {72000000, 36000000., "", false},
      {16000000, 7000000., "\n            # Frequency output must be without remainder, 16000000 != 14000000\n"
                           "            [static_pwm_clock c]\n            frequency = 7000000.000000\n            ",
       false},
  };
  for (const Case& c : cases) {
    auto r = static_pwm_clock::CheckFrequency("static_pwm_clock c", c.clock, c.frequency);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << c.frequency << ": " << r.error().Message();
      EXPECT_EQ(*r, c.warn) << c.frequency;
    } else {
      ASSERT_FALSE(r.has_value()) << c.frequency;
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(r.error().Is(errors::kConfigError));
    }
  }
}

TEST_F(ConfigOnlyTest, StaticPwmClockRunsHardwarePwmAtHalfDuty) {
  auto log = std::make_shared<logging::testing::CaptureLog>();
  logging::SetOutput(log);
  ASSERT_EQ(LoadAll("[static_pwm_clock c]\npin: PA5\nfrequency: 1000\n"
                    "[static_pwm_clock fast]\npin: PA6\nfrequency: 16000000\n"),
            "");
  EXPECT_EQ(Matching(ConfigCmds(), "config_pwm_out"),
            (std::vector<std::string>{
                "config_pwm_out oid=0 pin=PA5 cycle_ticks=16000 value=127 default_value=127 max_duration=0",
                "config_pwm_out oid=1 pin=PA6 cycle_ticks=1 value=127 default_value=127 max_duration=0"}));
  EXPECT_EQ(log->Text().find("[static_pwm_clock c] pulse width"), std::string::npos);
  EXPECT_NE(log->Text().find("[static_pwm_clock fast] pulse width < 40%"), std::string::npos);
}

TEST_F(ConfigOnlyTest, StaticPwmClockErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[static_pwm_clock c]\npin: PA5\nfrequency: 7000000\n",
       "\n            # Frequency output must be without remainder, 16000000 != 14000000\n"
       "            [static_pwm_clock c]\n            frequency = 7000000.000000\n            "},
      {"[static_pwm_clock c]\npin: PA5\nfrequency: 3\n",
       "Option 'frequency' in section 'static_pwm_clock c' must be above 3.3333333333333335"},
      {"[static_pwm_clock c]\npin: PA5\nfrequency: 520000001\n",
       "Option 'frequency' in section 'static_pwm_clock c' must have maximum of 520000000.0"},
  };
  for (auto [sections, want] : cases) {
    EXPECT_EQ(LoadAll(sections), want) << sections;
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::samd_sercom
