/*
 * Checks the digital output against a simulated printer: what it records before the configuration,
 * what it sends afterwards and which pins it refuses. The tests create outputs between Build and
 * Connect, because Connect ends the phase in which configuration commands are collected.
 */
#include "motionhost/internal/extras/bus_digital_out/bus_digital_out.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "motionhost/internal/mcu/config_helper.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::bus_digital_out {
namespace {

class BusDigitalOutTest : public stepper::testing::StepperFixture {
 protected:
  mcu::MCU& Mcu(const std::string& name = "mcu") { return *Object<mcu::MCU>(name); }
  std::vector<std::string> InitCmds() { return Mcu().GetConfigHelper()->InitCmds(); }
  // Compares whole command texts, so a changed field or a different order of fields fails the
  // test.
  bool HasConfig(const std::string& cmd) {
    auto cmds = ConfigCmds();
    return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end();
  }
};

// The start value is 1 and two changes follow before Connect, so the configuration must still say
// 1 while the changes appear as separate commands.
TEST_F(BusDigitalOutTest, StartValueAndChangesBeforeTheConfiguration) {
  ASSERT_TRUE(Build(""));
  auto out = MCUBusDigitalOut::New(Mcu(), "PA3", nullptr, 1);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  (*out)->UpdateDigitalOut(0);
  (*out)->UpdateDigitalOut(1);
  Connect();
  const int oid = (*out)->GetOID();
  EXPECT_TRUE(HasConfig(common::Sprintf("config_digital_out oid=%d pin=PA3 value=1 default_value=1 max_duration=0", oid)));
  const std::vector<std::string> want = {common::Sprintf("update_digital_out oid=%d value=0", oid),
                                         common::Sprintf("update_digital_out oid=%d value=1", oid)};
  auto init = InitCmds();
  // A search for the sequence requires the two commands to be adjacent and in this order, whatever
  // else was recorded around them.
  auto at = std::search(init.begin(), init.end(), want.begin(), want.end());
  EXPECT_NE(at, init.end()) << "two init commands, in order";
  // Afterwards the change is a command on the queue.
  (*out)->UpdateDigitalOut(0);
  const auto decoded = DecodedOutput();
  ASSERT_FALSE(decoded.empty());
  // Only the end is compared, since the decoded line begins with other text before the command.
  EXPECT_TRUE(decoded.back().ends_with(common::Sprintf(" update_digital_out oid=%d value=0", oid))) << decoded.back();
}

// Covers two refusals: a pin on another microcontroller, and a pin that is already taken.
TEST_F(BusDigitalOutTest, ThePinMustBeOnTheDevicesMicrocontroller) {
  ASSERT_TRUE(Build(""));
  // The prefix selects a second microcontroller, so the lookup itself works and the ownership
  // check is what fails.
  auto out = MCUBusDigitalOut::New(Mcu(), "aux:PA3", nullptr, 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "Pin aux:PA3 must be on mcu mcu");
  EXPECT_TRUE(out.error().Is(pins::kPinError));
  auto shared = MCUBusDigitalOut::New(Mcu(), "PA4", Mcu().AllocCommandQueue(), 0);
  ASSERT_TRUE(shared.has_value());
  // A failure here shows that outputs claim their pin exclusively, even on the same
  // microcontroller.
  auto twice = MCUBusDigitalOut::New(Mcu(), "PA4", nullptr, 0);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "pin PA4 used multiple times in config");
}

}  // namespace
}  // namespace zelto::extras::bus_digital_out
