/*
 * Runs the option helpers against an in-memory transport and a configuration built from text, then
 * checks the cached field values and the exact error messages. By default the stepper moves 40 /
 * (200 * 16) = 0.0125 mm per microstep, from which the expected TSTEP counts follow. The helpers
 * stop at the field cache, so the tests look there and not at register writes.
 */
#include "motionhost/internal/extras/tmc/tmc.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/tmc/test_support.h"

namespace zelto::extras::tmc {
namespace {

// Has no "en_pwm_mode", so TMCStealthchopHelper takes its "en_spreadcycle" branch.
FieldHelper Fields2209Like() {
  return FieldHelper(Fields({Reg("GCONF", {{"en_spreadcycle", Bit(2)}}),
                             Reg("TPWMTHRS", {{"tpwmthrs", Bits(19, 0)}}),
                             Reg("TCOOLTHRS", {{"tcoolthrs", Bits(19, 0)}}),
                             Reg("CHOPCONF", {{"mres", Bits(27, 24)}, {"intpol", Bit(28)}})}));
}

testing::FakeTransport Transport(std::optional<double> freq = 12000000.) {
  return testing::FakeTransport(Fields2209Like(), {{"GCONF", 0}, {"CHOPCONF", 0x6c}}, freq);
}

std::string Config(const std::string& driver_opts, const std::string& microsteps = "16") {
  return "[stepper_x]\nmicrosteps: " + microsteps + "\nrotation_distance: 40\nfull_steps_per_rotation: 200\n" +
         "[tmc2209 stepper_x]\n" + driver_opts;
}

TEST(TmcHelpersTest, TstepThresholdOfAVelocity) {
  auto t = Transport();
  // Set by hand, since TMCMicrostepHelper does not run in this test; 4 matches the 16 microsteps
  // of the configuration.
  t.GetFields().SetField("mres", 4);
  auto config = testing::SectionOf(Config(""), "tmc2209 stepper_x");
  struct Case {
    double velocity;
    std::int64_t want;
  } cases[] = {
      {27., 347},        // 0.0125 / 16 * 12e6 / 27 + 0.5 = 347.7
      {0., 1048575},     // no velocity: the largest threshold
      {-3., 1048575},
      {0.001, 1048575},  // beyond the largest threshold
      {99999999., 0},
  };
  for (const auto& c : cases) {
    auto r = TMCtstepHelper(t, c.velocity, nullptr, &config);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.velocity;
  }
  // The velocity must be above 0 here, or the helper would return before it looks for a step
  // source or a frequency.
  auto none = TMCtstepHelper(t, 10., nullptr, nullptr);
  EXPECT_EQ(none.error().Message(), "tmc: velocity helper requires stepper or config");
  auto nofreq = Transport(std::nullopt);
  EXPECT_EQ(TMCtstepHelper(nofreq, 10., nullptr, &config).error().Message(),
            "tmc: velocity helper requires driver frequency");
}

TEST(TmcHelpersTest, StealthchopAndCoolstepThresholds) {
  // An absent option, a very high velocity and an explicit 0 give three different pairs of
  // tpwmthrs and en_spreadcycle: 99999999 mm/s comes out as 0 counts, while 0 mm/s gives the
  // maximum.
  struct Case {
    const char* opts;
    std::int64_t tpwmthrs, spreadcycle, tcoolthrs;
  } cases[] = {
      {"", 1048575, 1, 0},
      {"stealthchop_threshold: 99999999\n", 0, 0, 0},
      {"stealthchop_threshold: 0\ncoolstep_threshold: 27\n", 1048575, 0, 347},
  };
  for (const auto& c : cases) {
    // A new transport for each case, so fields set by one case cannot show up in the next.
    auto t = Transport();
    auto config = testing::SectionOf(Config(c.opts), "tmc2209 stepper_x");
    // Has to come first: the 347 of the last case depends on mres being 4.
    ASSERT_TRUE(TMCMicrostepHelper(config, t).has_value());
    ASSERT_TRUE(TMCStealthchopHelper(config, t).has_value());
    ASSERT_TRUE(TMCVcoolthrsHelper(config, t).has_value());
    EXPECT_EQ(t.GetFields().GetField("tpwmthrs"), c.tpwmthrs) << c.opts;
    EXPECT_EQ(t.GetFields().GetField("en_spreadcycle"), c.spreadcycle) << c.opts;
    EXPECT_EQ(t.GetFields().GetField("tcoolthrs"), c.tcoolthrs) << c.opts;
    EXPECT_EQ(t.GetFields().GetField("mres"), 4);
    EXPECT_EQ(t.GetFields().GetField("intpol"), 1);
  }
}

TEST(TmcHelpersTest, MicrostepsMustBeAPowerOfTwoAndTheStepperSectionMustExist) {
  auto t = Transport();
  auto bad = testing::SectionOf(Config("", "12"), "tmc2209 stepper_x");
  EXPECT_EQ(TMCMicrostepHelper(bad, t).error().Message(),
            "Choice '12' for option 'microsteps' in section 'stepper_x' is not a valid choice");
  // This text has no [stepper_y] section, so the helper fails before it reads microsteps.
  auto orphan = testing::SectionOf("[tmc2209 stepper_y]\n", "tmc2209 stepper_y");
  EXPECT_EQ(TMCMicrostepHelper(orphan, t).error().Message(),
            "Could not find config section '[stepper_y]' required by tmc driver");
}

TEST(TmcHelpersTest, SectionNameHelpers) {
  EXPECT_EQ(StepperNameOf("tmc2209 stepper_x"), "stepper_x");
  EXPECT_EQ(StepperNameOf("tmc2209  extruder   tool_0"), "extruder tool_0");
  EXPECT_EQ(StepperNameOf("tmc2209"), "");
  EXPECT_EQ(ShortName("tmc2209 extruder tool_0"), "tool_0");
  EXPECT_EQ(ShortName("tmc2209"), "tmc2209");
}

}  // namespace
}  // namespace zelto::extras::tmc
