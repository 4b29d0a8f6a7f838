/*
 * Checks stepper construction and motion through the real printer objects, with the firmware side
 * replaced by a command file that is decoded and compared as text. Most tests build a printer from
 * configuration text, create the stepper with PrinterStepper, and then send the identify and
 * connect events, which is when the configuration commands come into being. The motion tests go
 * further: they put a move on a trapezoid queue, flush step generation, and read the result from
 * both the step history and the decoded output. The last suite repeats the basics in calculator
 * mode, where no step compressor exists and the position comes from the kinematics.
 */
#include "motionhost/internal/stepper/stepper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/stepper/rail.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"
#include "motionhost/internal/stepper/typename.h"

namespace zelto::stepper {
namespace {

using testing::StepperFixture;

// The section most tests share. With the default of 200 full steps, one step is 40 / (16 * 200) =
// 0.0125 mm. The "!" makes the direction inverted as configured, which the inversion tests rely
// on.
constexpr const char* kStepperX =
    "[stepper_x]\nstep_pin: PA0\ndir_pin: !PA1\nmicrosteps: 16\nrotation_distance: 40\n";

class StepperTest : public StepperFixture {
 protected:
  // Gives null, with a test failure already recorded, when either the printer frame or the stepper
  // cannot be built, so callers assert on the pointer before using it. Only the named section
  // becomes a stepper; other sections in the text wait for their own PrinterStepper call.
  std::shared_ptr<MCUStepper> BuildStepper(const std::string& sections, const std::string& name = "stepper_x") {
    if (!Build(sections)) return nullptr;
    auto s = PrinterStepper(Section(name));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
};

TEST_F(StepperTest, ConfigurationErrors) {
  struct Case {
    const char* section;
    const char* want;
  };
  // Messages are compared whole, so their wording is part of what is fixed here. The last two
  // cases differ only in gear_ratio: without it the missing rotation_distance is reported, while
  // its mere presence selects radians mode, and the complaint is then about the malformed ratio
  // "3:".
  const Case cases[] = {
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nrotation_distance: 40\n",
       "Option 'microsteps' in section 'stepper_x' must be specified"},
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
       "full_steps_per_rotation: 202\n",
       "full_steps_per_rotation invalid in section 'stepper_x'"},
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 0\n",
       "Option 'rotation_distance' in section 'stepper_x' must be above 0.0"},
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 0\nrotation_distance: 40\n",
       "Option 'microsteps' in section 'stepper_x' must have minimum of 1"},
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\ngear_ratio: 80:16:2\n",
       "Unable to parse option 'gear_ratio' in section 'stepper_x'"},
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\ngear_ratio: 80\n",
       "Unable to parse option 'gear_ratio' in section 'stepper_x'"},
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
       "step_pulse_duration: 0.002\n",
       "Option 'step_pulse_duration' in section 'stepper_x' must have maximum of 0.001"},
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: aux:PA1\nmicrosteps: 16\nrotation_distance: 40\n",
       "Stepper dir pin must be on same mcu as step pin"},
      {"[stepper_x]\nstep_pin: ^PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n",
       "Invalid pin description '^PA0'\nFormat is: [!] [chip_name:] pin_name"},
      {"[stepper_x]\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n",
       "Option 'step_pin' in section 'stepper_x' must be specified"},
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\n",
       "Option 'rotation_distance' in section 'stepper_x' must be specified"},
      // Radians mode needs the gear ratio, not a rotation distance.
      {"[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\ngear_ratio: 3:\n",
       "Unable to parse option 'gear_ratio' in section 'stepper_x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // Build replaces the fixture's printer and reactor, so the previous case is taken down in the
    // proper order first, printer before reactor, and its directory removed. On the first round
    // there is nothing to release and the call does no harm.
    TearDown();
    // The frame has to come up even for a bad stepper section: the errors under test arise in
    // PrinterStepper, not while the text is read.
    ASSERT_TRUE(Build(c.section));
    auto s = PrinterStepper(Section("stepper_x"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST_F(StepperTest, StepDistanceAndGearRatio) {
  ASSERT_TRUE(Build(
      "[stepper_a]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
      "gear_ratio: 80:16, 48:16\n\n"
      "[stepper_b]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 8\ngear_ratio: 5:1\nfull_steps_per_rotation: 400\n"));
  // 80/16 * 48/16 = 5 * 3 = 15. PrinterStepper parses the same option again below, so reading it
  // here must not use it up.
  auto ratio = ParseGearRatio(Section("stepper_a"), true);
  ASSERT_TRUE(ratio.has_value());
  EXPECT_DOUBLE_EQ(*ratio, 15.);

  auto a = PrinterStepper(Section("stepper_a"));
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_FALSE((*a)->UnitsInRadians());
  // Section a names no full steps, so the 200 is the default: 16 * 200 * 15 = 48000 steps for 40
  // mm.
  EXPECT_DOUBLE_EQ((*a)->GetRotationDistance().second, 16. * 200. * 15.);
  EXPECT_DOUBLE_EQ((*a)->GetStepDist(), 40. / (16. * 200. * 15.));

  // gear_ratio without rotation_distance: a rotary axis in radians.
  auto b = PrinterStepper(Section("stepper_b"));
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_TRUE((*b)->UnitsInRadians());
  EXPECT_DOUBLE_EQ((*b)->GetRotationDistance().first, 2. * std::numbers::pi);
  // One turn is 2 pi radians here, spread over 8 * 400 * 5 = 16000 steps.
  EXPECT_DOUBLE_EQ((*b)->GetRotationDistance().second, 8. * 400. * 5.);
}

TEST_F(StepperTest, NamesAndRegistrations) {
  auto s = BuildStepper(std::string(kStepperX) + "\n[stepper_z1]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\n"
                                                  "rotation_distance: 8\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetName(), "stepper_x");
  EXPECT_EQ(s->GetShortName(), "x");
  auto z1 = PrinterStepper(Section("stepper_z1"));
  ASSERT_TRUE(z1.has_value());
  EXPECT_EQ((*z1)->GetShortName(), "z1");
  // Object ids follow the order in which steppers are built on a microcontroller; stepper_x was
  // built first and holds 0.
  EXPECT_EQ((*z1)->GetOid(), 1);
  EXPECT_EQ(s->GetMcu(), Object<mcu::MCU>("mcu").get());

  // Every stepper is known to the three tool modules.
  auto se = Object<stepper_enable::PrinterStepperEnable>("stepper_enable");
  ASSERT_TRUE(se);
  EXPECT_EQ(se->GetSteppers(), (std::vector<std::string>{"stepper_x", "stepper_z1"}));
  auto fm = Object<force_move::ForceMove>("force_move");
  ASSERT_TRUE(fm);
  // Compares pointers: the module must hold this very stepper, not an equal one.
  EXPECT_EQ(*fm->LookupStepper("stepper_z1"), *z1);
  EXPECT_EQ(fm->String(), "ForceMove(steppers=2)");
  auto mr = Object<motion_report::PrinterMotionReport>("motion_report");
  ASSERT_TRUE(mr);
  EXPECT_EQ(mr->LookupStepper("stepper_x"), s);
}

TEST_F(StepperTest, ConfigurationCommandsReachTheOutput) {
  auto s = BuildStepper(std::string(kStepperX) + "ignore_dir: 1\n");
  ASSERT_TRUE(s);
  Connect();
  // 2 us at 16 MHz; the dir pin's "!" goes to the step compressor, not to the command.
  auto cmds = ConfigCmds();
  // Fatal, because the entries are indexed right below.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], "allocate_oids count=1");
  EXPECT_EQ(cmds[1], "config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=0 step_pulse_ticks=32 ignore_dir=1");
  // The step clock is reset whenever the microcontroller keeps its configuration over a
  // host restart.
  EXPECT_EQ(RestartCmds(), (std::vector<std::string>{"reset_step_clock oid=0 clock=0"}));
  // ConfigCmds shows the text that was queued; this looks for the same command in the bytes that
  // reached the file, after encoding and decoding. The lines are joined so that a failure prints
  // the whole output.
  std::string all;
  for (const auto& line : DecodedOutput()) all += line + "\n";
  EXPECT_NE(all.find("config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=0 step_pulse_ticks=32 ignore_dir=1"),
            std::string::npos)
      << all;
  EXPECT_EQ(s->GetDirInverted(), (std::pair<bool, bool>{true, true}));
}

TEST_F(StepperTest, StepOnBothEdges) {
  // The simulated firmware steps on both edges (STEPPER_STEP_BOTH_EDGE) but does not
  // time its pulses on both edges, so a short requested pulse is kept.
  struct Case {
    std::optional<double> configured;
    double driver_pulse;
    // What the driver asks for, as opposed to want_both, which is what the stepper settles on once
    // it is configured. The third case asks for both edges and does not get them.
    bool driver_wants;
    bool want_both;
    const char* want_cmd;
  };
  // At 16 MHz, 0.1 us is 1.6 ticks and is cut to 1, and 1 us is 16 ticks. invert_step=-1 is how
  // the command asks for a step on both edges.
  const Case cases[] = {
      {std::nullopt, 0.0000001, true, true,
       "config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=-1 step_pulse_ticks=1 ignore_dir=0"},
      {std::nullopt, 0.0000001, false, false,
       "config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=0 step_pulse_ticks=1 ignore_dir=0"},
      // A configured duration wins over the driver's, and is too long for both edges.
      {0.000001, 0.0000001, true, false,
       "config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=0 step_pulse_ticks=16 ignore_dir=0"},
  };
  for (const Case& c : cases) {
    TearDown();
    std::string section = kStepperX;
    // std::to_string writes six decimals, so 0.000001 is the shortest duration that survives this;
    // anything much smaller would become zero.
    if (c.configured) section += "step_pulse_duration: " + std::to_string(*c.configured) + "\n";
    auto s = BuildStepper(section);
    ASSERT_TRUE(s);
    // Must come before Connect, since the pulse length and the edge mode go into the
    // config_stepper command that is produced there.
    s->SetupDefaultPulseDuration(c.driver_pulse, c.driver_wants);
    Connect();
    ASSERT_EQ(ConfigCmds().size(), 3u);
    EXPECT_EQ(ConfigCmds()[1], c.want_cmd);
    EXPECT_EQ(s->GetPulseDuration().second, c.want_both);
  }
}

// Firmware that announces other step-pulse features: the simulated firmware's dictionary
// with its STEPPER_STEP_BOTH_EDGE constant replaced.
TEST_F(StepperTest, StepOnBothEdgesFollowsTheFirmwareConstants) {
  struct Case {
    const char* constants;
    bool want_both;
    const char* want_cmd;
    bool want_deprecation;
  };
  // The report depends on STEPPER_STEP_BOTH_EDGE being absent, not on the mode chosen. The first
  // case steps on one edge yet reports nothing, because the constant is there; the second steps on
  // both edges and still reports.
  const Case cases[] = {
      // Optimised unstepping never steps on both edges.
      {"\"STEPPER_STEP_BOTH_EDGE\": 1, \"STEPPER_OPTIMIZED_UNSTEP\": 1", false,
       "config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=0 step_pulse_ticks=1 ignore_dir=0", false},
      // Firmware that times both edges itself needs no pulse duration.
      {"\"STEPPER_BOTH_EDGE\": 1", true,
       "config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=-1 step_pulse_ticks=0 ignore_dir=0", true},
      // Neither feature: plain pulses, and the old firmware is reported.
      {"\"STEPPER_OTHER\": 1", false,
       "config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=0 step_pulse_ticks=1 ignore_dir=0", true},
  };
  const std::string dictionary = testing::ReadFile(STEPPER_DICTIONARY_FILE);
  const std::string marker = "\"STEPPER_STEP_BOTH_EDGE\": 1";
  // Without the marker, the replace below would be given npos and throw.
  ASSERT_NE(dictionary.find(marker), std::string::npos);
  std::vector<std::string> deprecated;
  DeprecateMcuCodeFn = [&](mcu::MCU&, const std::string& feature) { deprecated.push_back(feature); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constants);
    TearDown();
    deprecated.clear();
    const auto path = std::filesystem::temp_directory_path() /
                      ("stepper_dict_" + std::to_string(::getpid()) + ".json");
    std::string text = dictionary;
    text.replace(text.find(marker), marker.size(), c.constants);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Build gets its path.
    std::ofstream(path) << text;
    value::Map args;
    args.Set("dictionary", path.string());
    // Build fills in the stock dictionary only when none is given, so this one reaches the primary
    // microcontroller while "aux" keeps the stock one. DecodedOutput also uses the stock
    // dictionary, which is why this test looks at ConfigCmds alone.
    ASSERT_TRUE(Build(kStepperX, std::move(args)));
    auto s = PrinterStepper(Section("stepper_x"));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    (*s)->SetupDefaultPulseDuration(0.0000001, true);
    Connect();
    std::filesystem::remove(path);
    ASSERT_EQ(ConfigCmds().size(), 3u);
    EXPECT_EQ(ConfigCmds()[1], c.want_cmd);
    EXPECT_EQ((*s)->GetPulseDuration().second, c.want_both);
    EXPECT_EQ(deprecated, c.want_deprecation ? std::vector<std::string>{"STEPPER_STEP_BOTH_EDGE"}
                                             : std::vector<std::string>{});
  }
  // The hook is global and refers to this test's local vector, so it is emptied before the vector
  // goes away.
  DeprecateMcuCodeFn = nullptr;
}

TEST(RoundHalfAway, Table) {
  // The ties tell this rule from its neighbours: floor(v + 0.5) would turn -2.5 into -2, and
  // rounding to even would turn 2.5 into 2.
  const std::pair<double, std::int64_t> cases[] = {{-2.5, -3}, {2.5, 3}, {2.49, 2}, {-2.49, -2}, {0., 0}, {-0.5, -1}};
  for (auto [v, want] : cases) EXPECT_EQ(RoundHalfAway(v), want) << v;
}

TEST(ValueConversion, Table) {
  EXPECT_EQ(ValueToInt(msgproto::Value(std::uint32_t{7})), 7);
  EXPECT_EQ(ValueToInt(msgproto::Value(true)), 1);
  EXPECT_EQ(ValueToInt(msgproto::Value(3.9)), 3);
  EXPECT_EQ(ValueToInt(msgproto::Value(std::string(" 12 "))), 12);
  // The whole text has to be a number; a leading digit is not enough.
  EXPECT_EQ(ValueToInt(msgproto::Value(std::string("1x"))), 0);
  EXPECT_EQ(ValueToInt(msgproto::Value()), 0);
  EXPECT_DOUBLE_EQ(ValueToFloat(msgproto::Value(std::string(" 2.5"))), 2.5);
  EXPECT_DOUBLE_EQ(ValueToFloat(msgproto::Value(std::int32_t{-4})), -4.);
  EXPECT_DOUBLE_EQ(ValueToFloat(msgproto::Value(std::string("abc"))), 0.);
}

class StepperMotionTest : public StepperTest {
 protected:
  // The kinematics record is set up before the queue is attached, and Connect comes last, so the
  // stepper is complete when the configuration is built. The 'x' makes the motor follow the x
  // coordinate alone.
  void SetUp() override {
    stepper_ = BuildStepper(kStepperX);
    ASSERT_TRUE(stepper_);
    trapq_ = MotionQueuing().AllocateTrapq();
    stepper_->SetupItersolve([] { return chelper::CartesianStepperAlloc('x'); });
    stepper_->SetTrapq(trapq_);
    Connect();
  }
  // One move along x from `from`, starting at print time `start`, at constant speed.
  double QueueMove(double start, double from, double to, double speed) {
    const double d = to - from;
    const double t = std::fabs(d) / speed;
    // Acceleration and deceleration times are zero, so the move runs at full speed from start to
    // end. From 0 to 10 at 50 mm/s takes 0.2 s; the direction is carried by the sign of the x
    // ratio, as speed stays positive. Nothing checks `from` against the end of the previous move,
    // so callers must chain them.
    chelper::TrapqAppend(trapq_, start, 0., t, 0., from, 0., 0., d < 0 ? -1. : 1., 0., 0., speed, speed, 0.);
    // Tells motion queuing how far in time there is now motion to flush.
    MotionQueuing().NoteMcuMovequeueActivity(start + t, true);
    return start + t;
  }
  // A method of its own because ASSERT needs a void function; a failure leaves only this method,
  // not the calling test.
  void FlushAll() { ASSERT_TRUE(MotionQueuing().FlushAllSteps().has_value()); }

  std::shared_ptr<MCUStepper> stepper_;
  chelper::Trapq trapq_;
};

TEST_F(StepperMotionTest, PositionRelationsKeepTheStepCount) {
  const double d = stepper_->GetStepDist();  // 0.0125
  stepper_->SetPosition(10., 0., 0.);
  EXPECT_EQ(stepper_->GetMcuPosition(), 0) << "setting the position does not move the motor";
  EXPECT_DOUBLE_EQ(stepper_->McuToCommandedPosition(0), 10.);
  // Two and a half steps either way is a tie, which goes away from zero: -3 and 3.
  EXPECT_EQ(stepper_->GetMcuPosition(10. - 2.5 * d), -3);
  EXPECT_EQ(stepper_->GetMcuPosition(10. + 2.5 * d), 3);

  stepper_->SetMcuPosition(800);
  EXPECT_EQ(stepper_->GetMcuPosition(), 800);
  // A new rotation distance and a new kinematics record both keep the step count.
  stepper_->SetRotationDistance(20.);
  // The step distance halves to 0.00625, so the position offset has to be worked out anew for the
  // count to stay at 800.
  EXPECT_DOUBLE_EQ(stepper_->GetStepDist(), 20. / 3200.);
  EXPECT_EQ(stepper_->GetMcuPosition(), 800);
  auto fresh = chelper::CartesianStepperAlloc('x');
  // The new record brings its own position, and the commanded position below is read from it: 55,
  // while the step count is untouched.
  chelper::ItersolveSetPosition(fresh, 55., 0., 0.);
  auto previous = stepper_->SetStepperKinematics(fresh);
  EXPECT_EQ(stepper_->GetMcuPosition(), 800);
  EXPECT_DOUBLE_EQ(stepper_->GetCommandedPosition(), 55.);
  // Puts the original record back and checks that the borrowed one is handed out. This has to
  // precede Free: the test made `fresh` itself and releases it, and the stepper must not be using
  // it by then.
  EXPECT_EQ(stepper_->SetStepperKinematics(previous).sk, fresh.sk);
  EXPECT_EQ(stepper_->GetMcuPosition(), 800);
  fresh.Free();
}

TEST_F(StepperMotionTest, StepsOfAMoveAndTheActivityCallback) {
  std::vector<double> active;
  stepper_->AddActiveCallback([&](double t) { active.push_back(t); });
  // The added 1000 marks the second callback, so the results show both the order of the calls and
  // that both got the same time.
  stepper_->AddActiveCallback([&](double t) { active.push_back(t + 1000.); });
  const double end = QueueMove(1.0, 0., 10., 50.);
  FlushAll();
  // 10 mm at 0.0125 mm per step; the inverted dir pin does not change the count's sign.
  EXPECT_EQ(stepper_->GetPastMcuPosition(end + 0.1), 800);
  EXPECT_EQ(stepper_->GetPastMcuPosition(0.5), 0);
  ASSERT_EQ(active.size(), 2u);
  // Steps are 0.0125 / 50 = 0.25 ms apart, so the first is well within the tolerance.
  EXPECT_NEAR(active[0], 1.0, 0.01);
  EXPECT_DOUBLE_EQ(active[1], active[0] + 1000.);

  // One-shot: a later move does not call them again.
  QueueMove(end + 1., 10., 0., 50.);
  FlushAll();
  EXPECT_EQ(active.size(), 2u);

  int total = 0;
  int dir_changes = 0;
  for (const auto& line : DecodedOutput()) {
    if (auto p = line.find("queue_step oid=0"); p != std::string::npos) {
      // Skips the six characters of "count="; stoi stops at the first character that is not a
      // digit. Counts carry no sign, so the way out and the way back add up instead of cancelling.
      total += std::stoi(line.substr(line.find("count=") + 6));
    }
    if (line.find("set_next_step_dir oid=0") != std::string::npos) ++dir_changes;
  }
  EXPECT_EQ(total, 1600) << "800 steps out and 800 back";
  // At least one direction command for each way.
  EXPECT_GE(dir_changes, 2);

  auto history = stepper_->DumpSteps(128, 0, ~0ull);
  ASSERT_FALSE(history.empty());
  EXPECT_GT(history.front().FirstClock, history.back().FirstClock) << "newest first";
}

TEST_F(StepperMotionTest, HomingEndResetsTheClockAndRequeuesTheReset) {
  // DecodedOutput reads the file from its beginning each time, so this is a running total; the
  // test compares it with the value taken before homing ends.
  auto resets = [this] {
    int n = 0;
    for (const auto& line : DecodedOutput()) {
      if (line.find("reset_step_clock oid=0 clock=0") != std::string::npos) ++n;
    }
    return n;
  };
  QueueMove(1.0, 0., 2., 50.);
  FlushAll();
  const int before = resets();
  stepper_->NoteHomingEnd();
  // The reset is merged with the next flush and needs no move-queue slot.
  QueueMove(2.0, 2., 0., 50.);
  FlushAll();
  EXPECT_EQ(resets(), before + 1);
  EXPECT_TRUE(stepper_->ResetStepQueue(0).has_value());
}

TEST_F(StepperMotionTest, DirInversionSendsOneEventPerChange) {
  int events = 0;
  printer_->RegisterEventHandler("stepper:set_dir_inverted",
                                 [&](std::span<const value::Value> args) -> common::Result<value::Value> {
                                   // EXPECT rather than ASSERT, since the handler returns a value.
                                   EXPECT_EQ(args.size(), 1u);
                                   ++events;
                                   return EventResult(common::Ok());
                                 });
  // The configured "!" already makes it true, so only the later switch to false counts, and
  // repeating false does not.
  stepper_->SetDirInverted(true);  // as configured: nothing
  EXPECT_EQ(events, 0);
  stepper_->SetDirInverted(false);
  stepper_->SetDirInverted(false);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(stepper_->GetDirInverted(), (std::pair<bool, bool>{false, true}));
}

}  // namespace
}  // namespace zelto::stepper

namespace zelto::stepper {
namespace {

// Calculator mode: simulated microcontrollers, no step compressors, nothing sent.
class CalculatorStepperTest : public ::testing::Test {
 protected:
  // Builds a smaller frame than StepperFixture: one microcontroller, no output file and no
  // dictionary, with the objects added in the same order, G-code dispatch, then pins, then
  // microcontrollers.
  void SetUp() override {
    testing::RegisterStepperModules();
    reactor_ = reactor::Reactor::NewTimeCalculator();
    auto args = std::make_shared<value::Map>();
    args->Set("time_calculator", true);
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args);
    auto fc = configfile::BuildFileConfig(std::string("[mcu]\nserial: /dev/null\n\n") + kStepperX, "printer.cfg");
    ASSERT_TRUE(fc.has_value());
    config_ = std::make_unique<configfile::ConfigWrapper>(
        printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr, "printer");
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    ASSERT_TRUE(pins::AddPrinterObjects(*config_).has_value());
    auto m = mcu::AddPrinterObjects(*config_);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
  }

  // There is no TearDown, so the order of declaration matters: members are destroyed in reverse,
  // and the printer holds a plain pointer to the reactor, as the configuration does to the
  // printer.
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
};

TEST_F(CalculatorStepperTest, NoCompressorAndNothingToTell) {
  auto s = PrinterStepper(config_->GetSection("stepper_x"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto stepper = *s;
  EXPECT_TRUE(stepper->GetMcu()->IsSimulated());
  stepper->SetupItersolve([] { return chelper::CartesianStepperAlloc('x'); });
  for (auto& r : printer_->SendEvent("zelto:connect")) ASSERT_TRUE(r.has_value()) << r.error().Message();

  stepper->SetPosition(10., 0., 0.);
  // With no step history, the count follows from the commanded position: SetPosition moved the
  // offset along with it, so 10 mm still means step 0.
  EXPECT_EQ(stepper->GetPastMcuPosition(5.), 0) << "from the kinematics";
  EXPECT_TRUE(stepper->DumpSteps(128, 0, ~0ull).empty());
  EXPECT_TRUE(stepper->ResetStepQueue(0).has_value());
  // Accepted but without effect: the count checked at the end is 0, not 5.
  EXPECT_TRUE(stepper->SetLastPosition(100, 5).has_value());
  stepper->NoteHomingEnd();
  // A real change from the configured true, so it gets past the check for an unchanged value with
  // no compressor to pass it on to.
  stepper->SetDirInverted(false);
  EXPECT_EQ(stepper->GetMcuPosition(), 0);
}

}  // namespace
}  // namespace zelto::stepper
