/*
 * Requests virtual pins from the pin registry, drives them with command lines or their own
 * setters, and checks the result through the status and the pin interfaces. SetUp loads the chip
 * first, because the registry knows its name only from then on. Tests that run commands first
 * connect the printer and make it ready. The last two tests tear the default printer down and
 * build another, since they depend on which sections exist and in what order.
 */
#include "motionhost/internal/extras/virtual_pins/virtual_pins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/extras/output_pin/output_pin.h"

namespace zelto::extras::virtual_pins {
namespace {

class VirtualPinsTest : public testing::OutputsFixture {
 protected:
  void SetUp() override {
    Register();
    output_pin::Register();
    ASSERT_TRUE(BuildOutputs("[virtual_pins]\n"));
    chip_ = LoadAs<VirtualPins>("virtual_pins");
    ASSERT_TRUE(chip_);
  }
  // A refused request is reported with its error text and gives null. A pin of another kind also
  // gives null, from the cast, so callers assert the pointer before use.
  template <typename T>
  std::shared_ptr<T> Setup(const std::string& type, const std::string& desc) {
    auto p = Pins().SetupPin(type, desc);
    EXPECT_TRUE(p.has_value()) << desc << ": " << ErrorText(p);
    return p ? std::dynamic_pointer_cast<T>(*p) : nullptr;
  }
  value::Value PinStatus(const std::string& name) {
    // Kept in a local because Find returns a pointer into it; the result is copied out before it
    // goes away.
    const value::Value status = chip_->GetStatus(0.);
    const value::Value* pin = status.Find("pins")->Find(name);
    return pin ? *pin : value::Value();
  }
  std::shared_ptr<VirtualPins> chip_;
};

TEST_F(VirtualPinsTest, EndstopsReadTheirPullUntilSetAndTriggerAtOnce) {
  EXPECT_EQ(chip_->GetStatus(0.), value::Value(value::Map{{"pins", value::Map{}}}));
  auto z = Setup<EndstopVirtualPin>("endstop", "^virtual_pin:z_virtual_endstop");
  auto plain = Setup<EndstopVirtualPin>("endstop", "virtual_pin:plain");
  ASSERT_TRUE(z && plain);
  EXPECT_EQ(z->GetMcu(), Object<mcu::MCU>("mcu").get()) << "timed by the main microcontroller";
  // The "^" in the first description sets the pull-up, so that pin starts at 1 and reads
  // triggered; the plain one starts at 0.
  EXPECT_EQ(z->QueryEndstop(0.), 1);
  EXPECT_EQ(plain->QueryEndstop(0.), 0);
  EXPECT_EQ(PinStatus("z_virtual_endstop"), value::Value(value::Map{{"value", 1}, {"type", "endstop"}}));

  ASSERT_TRUE(TryConnect().has_value());
  Ready();
  ASSERT_TRUE(Run("SET_VIRTUAL_PIN PIN=plain VALUE=0.5").has_value());
  // Any non-zero value counts as triggered, while the status keeps the exact 0.5.
  EXPECT_EQ(plain->QueryEndstop(0.), 1);
  EXPECT_EQ(PinStatus("plain"), value::Value(value::Map{{"value", 0.5}, {"type", "endstop"}}));

  // A homing move on it ends at once, triggered.
  reactor::CompletionPtr done = z->HomeStart(1., 0.000015, 4, 0.001, true);
  EXPECT_TRUE(done->Test());
  // The time passed in has no effect: 123 still gives 1.0.
  EXPECT_EQ(z->HomeWait(123.), 1.0);
}

TEST_F(VirtualPinsTest, SetVirtualPinTakesValuesFromZeroToOneOnly) {
  auto led = Setup<DigitalOutVirtualPin>("digital_out", "virtual_pin:led");
  ASSERT_TRUE(led);
  ASSERT_TRUE(TryConnect().has_value());
  Ready();
  const std::pair<const char*, const char*> refused[] = {
      {"SET_VIRTUAL_PIN PIN=led", "Error on 'SET_VIRTUAL_PIN PIN=led': missing VALUE"},
      {"SET_VIRTUAL_PIN PIN=led VALUE=1.5", "Error on 'SET_VIRTUAL_PIN PIN=led VALUE=1.5': VALUE must have maximum of 1"},
      {"SET_VIRTUAL_PIN PIN=led VALUE=-0.1",
       "Error on 'SET_VIRTUAL_PIN PIN=led VALUE=-0.1': VALUE must have minimum of 0"},
  };
  for (auto [line, want] : refused) EXPECT_EQ(ErrorText(Run(line)), want) << line;
  // The range check fails before the assignment, so the integer 0 from the absent pull-up is still
  // there.
  EXPECT_EQ(*PinStatus("led").Find("value"), value::Value(0)) << "unchanged";
  for (const char* v : {"1", "0"}) {
    ASSERT_TRUE(Run(std::string("SET_VIRTUAL_PIN PIN=led VALUE=") + v).has_value());
    // Compared with a double because the command stores a float, even for a digital output.
    EXPECT_EQ(*PinStatus("led").Find("value"), value::Value(std::stod(v)));
  }
  // The output's own setter keeps the type it is given.
  led->SetDigital(2., true);
  EXPECT_EQ(*PinStatus("led").Find("value"), value::Value(true));
}

TEST_F(VirtualPinsTest, ASecondUserGetsTheFirstPinWhateverItsType) {
  auto first = Setup<EndstopVirtualPin>("endstop", "virtual_pin:shared");
  ASSERT_TRUE(Pins().AllowMultiUsePin("virtual_pin:shared").has_value());
  auto again = Pins().SetupPin("digital_out", "virtual_pin:shared");
  ASSERT_TRUE(again.has_value());
  // The pin has several base classes, so both sides are compared as PinObject pointers to get the
  // same base address.
  EXPECT_EQ(again->get(), static_cast<pins::PinObject*>(first.get()));
  // Uses a new name on purpose: for "shared" the stored pin would be returned without a look at
  // the type.
  EXPECT_EQ(ErrorText(Pins().SetupPin("i2c", "virtual_pin:bus")), "unable to create virtual pin of type i2c");
  const value::Value status = chip_->GetStatus(0.);
  EXPECT_EQ(status.Find("pins")->AsMap().size(), 1u) << "nothing stored for the refused type";
}

TEST_F(VirtualPinsTest, AnalogPinsReportTheirValueScaledToTheSampleRange) {
  auto unset = Setup<AdcVirtualPin>("adc", "virtual_pin:t0");
  auto ranged = Setup<AdcVirtualPin>("adc", "virtual_pin:t1");
  ASSERT_TRUE(unset && ranged);
  // Of these arguments the pin keeps only the limits 0.2 and 0.8.
  ranged->SetupADCSample(0.3, 0.001, 8, 1, 0.2, 0.8, 4);
  std::vector<mcu::ADCSample> seen;
  ranged->SetupADCCallback([&](const std::vector<mcu::ADCSample>& s) { seen.insert(seen.end(), s.begin(), s.end()); });
  ASSERT_TRUE(TryConnect().has_value());
  Ready();

  // Called directly, so the test picks the time: 10 plus the 2 s period gives 12. This pin has no
  // callback and no range, which covers the skipped call and the sample of 0.
  EXPECT_EQ(unset->RaiseCallback(10.), 12.) << "every 2 s";
  EXPECT_EQ(unset->GetLastValue(), (mcu::ADCSample{10., 0.}));
  ASSERT_TRUE(Run("SET_VIRTUAL_PIN PIN=t1 VALUE=0.5").has_value());
  ranged->RaiseCallback(10.);
  ASSERT_TRUE(Run("SET_VIRTUAL_PIN PIN=t1 VALUE=1").has_value());
  ranged->RaiseCallback(12.);
  // Counts the two direct calls alone; a report from the pin's own timer, first due 2 s after
  // connect, would raise it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NEAR(seen[0].Value, 0.5, 1e-12);
  // 0.2 + 1 * 0.6 = 0.8, the upper limit.
  EXPECT_NEAR(seen[1].Value, 0.8, 1e-12);
  EXPECT_EQ(seen[1].Time, 12.);
}

// The printer server's kind of use: an output pin whose pin exists only in the host.
TEST_F(VirtualPinsTest, AnOutputPinDrivesAVirtualPin) {
  TearDown();
  ASSERT_TRUE(BuildOutputs("[virtual_pins]\n[output_pin lamp]\npin: virtual_pin:lamp\nvalue: 1\n"));
  chip_ = LoadAs<VirtualPins>("virtual_pins");
  ASSERT_TRUE(Load("output_pin lamp").has_value());
  EXPECT_EQ(*PinStatus("lamp").Find("value"), value::Value(true)) << "the start value";
  ASSERT_TRUE(TryConnect().has_value());
  Ready();
  ASSERT_TRUE(Run("SET_PIN PIN=lamp VALUE=0").has_value());
  mq_->Flush(5.);
  EXPECT_EQ(*PinStatus("lamp").Find("value"), value::Value(false));
}

TEST_F(VirtualPinsTest, ASectionBeforeTheChipCannotNameItsPins) {
  TearDown();
  ASSERT_TRUE(BuildOutputs("[output_pin lamp]\npin: virtual_pin:lamp\n[virtual_pins]\n"));
  // VirtualPins::New registers the chip name, so a section loaded earlier finds no such chip.
  EXPECT_EQ(ErrorText(Load("output_pin lamp")), "Unknown pin chip name 'virtual_pin'");
  ASSERT_TRUE(Load("virtual_pins").has_value());
  // The first chip still holds the name, so making another one from the same section is refused.
  EXPECT_EQ(ErrorText(VirtualPins::New(Section("virtual_pins"))), "Duplicate chip name 'virtual_pin'");
}

}  // namespace
}  // namespace zelto::extras::virtual_pins
