#include "motionhost/internal/extras/multi_pin/multi_pin.h"

#include <gtest/gtest.h>

#include <string>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/extras/output_pin/output_pin.h"

namespace zelto::extras::multi_pin {
namespace {

using testing::SameChanges;

class MultiPinTest : public testing::OutputsFixture {
 protected:
  void SetUp() override {
    Register();
    output_pin::Register();
  }
  // Builds and loads every section in file order; the first error.
  std::string LoadAll(const std::string& sections) {
    if (!BuildOutputs(sections)) return "build failed";
    for (const std::string& s : fileconfig_->Sections()) {
      if (s.starts_with("mcu")) continue;
      if (auto r = Load(s); !r) return r.error().Message();
    }
    return "";
  }
};

// Two groups: the first section is the chip and passes the second group's requests
// on; every change reaches every member in list order.
TEST_F(MultiPinTest, EveryMemberFollowsTheGroupPin) {
  ASSERT_EQ(LoadAll("[multi_pin fans]\npins: rec:F1, rec:F2\n"
                    "[multi_pin heaters]\npins: rec:H1, rec:H2\n"
                    "[output_pin heat]\npwm: 1\npin: multi_pin:heaters\nvalue: 0.5\n"
                    "[output_pin fan]\npin: !multi_pin:fans\n"),
            "");
  EXPECT_EQ(rec_.inverted, (std::map<std::string, bool>{{"F1", true}, {"F2", true}, {"H1", false}, {"H2", false}}));
  for (const char* h : {"H1", "H2"}) {
    EXPECT_EQ(rec_.pwm.at(h)->start, 0.5) << h;
    EXPECT_EQ(rec_.pwm.at(h)->max_duration, 0.) << h;
    EXPECT_EQ(rec_.pwm.at(h)->cycle_time, 0.1) << h;
  }
  ASSERT_TRUE(TryConnect().has_value());
  Ready();
  ASSERT_TRUE(Run("SET_PIN PIN=heat VALUE=0.25").has_value());
  ASSERT_TRUE(Run("SET_PIN PIN=fan VALUE=1").has_value());
  mq_->Flush(5.);
  for (const char* h : {"H1", "H2"}) EXPECT_TRUE(SameChanges(rec_.pwm.at(h)->changes, {{1.0, 0.25}})) << h;
  for (const char* f : {"F1", "F2"}) EXPECT_TRUE(SameChanges(rec_.digital.at(f)->changes, {{1.0, 1.}})) << f;

  auto heaters = std::dynamic_pointer_cast<PrinterMultiPin>(*Load("multi_pin heaters"));
  EXPECT_EQ(heaters->String(), "multi_pin(pwm, 2 pins)");
  EXPECT_EQ(heaters->NextAlignedPrintTime(1.234, 0.0005), 1.234);
}

TEST_F(MultiPinTest, TheGroupIsTimedByItsFirstMembersMicrocontroller) {
  ASSERT_EQ(LoadAll("[multi_pin a]\npins: aux:PA1, PA2\n[multi_pin b]\npins: PA3, aux:PA4\n"), "");
  auto a = Pins().SetupPin("digital_out", "multi_pin:a");
  auto b = Pins().SetupPin("pwm", "multi_pin:b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::dynamic_pointer_cast<DigitalMultiPin>(*a)->GetMcu(), Object<mcu::MCU>("mcu aux").get());
  EXPECT_EQ(std::dynamic_pointer_cast<PwmMultiPin>(*b)->GetMcu(), Object<mcu::MCU>("mcu").get());
}

TEST_F(MultiPinTest, GroupErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[multi_pin g]\npins: rec:A\n[output_pin x]\npin: multi_pin:g\n[output_pin y]\npin: multi_pin:g\n",
       "pin g used multiple times in config"},
      {"[multi_pin g]\npins: rec:A\n[output_pin x]\npin: multi_pin:nope\n", "multi_pin nope not configured"},
      {"[multi_pin g]\npins: rec:A, rec:A\n[output_pin x]\npin: multi_pin:g\n", "pin A used multiple times in config"},
      {"[multi_pin g]\npins:\n", "Option 'pins' in section 'multi_pin g' must name at least one pin"},
      {"[multi_pin g]\n", "Option 'pins' in section 'multi_pin g' must be specified"},
  };
  for (auto [sections, want] : cases) {
    EXPECT_EQ(LoadAll(sections), want) << sections;
    TearDown();
  }
}

TEST_F(MultiPinTest, AGroupIsSetUpOnce) {
  ASSERT_EQ(LoadAll("[multi_pin g]\npins: rec:A\n"), "");
  ASSERT_TRUE(Pins().AllowMultiUsePin("multi_pin:g").has_value());
  ASSERT_TRUE(Pins().SetupPin("digital_out", "multi_pin:g").has_value());
  EXPECT_EQ(ErrorText(Pins().SetupPin("digital_out", "multi_pin:g")), "Can't setup multi_pin g twice");
}

}  // namespace
}  // namespace zelto::extras::multi_pin
