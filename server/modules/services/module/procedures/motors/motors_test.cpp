// Motor release and the limit tester, driven through their forms on the recording
// printer.
#include "server/modules/services/module/procedures/motors/motors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::motors {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
namespace recording = gcode_handling::recording;

// The toolhead status set up here is what ReadLimits reads before a limit test, so a run that puts
// its limits back must end with acceleration 5000 and cruise ratio 0.5. The matrices used below
// avoid both values, which keeps a restore line distinguishable from a line sent by a test.
class MotorsTest : public StepsTest {
 protected:
  MotorsTest() {
    printer->SetObject("toolhead", {{"homed_axes", "xyz"},
                                    {"position", {0, 0, 0, 0}},
                                    {"max_accel", 5000},
                                    {"minimum_cruise_ratio", 0.5}});
  }
  std::size_t Count(const Events& events, const std::string& event) { return recording::Count(events, event); }
  std::ptrdiff_t IndexOf(const Events& events, const std::string& event) {
    const auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? -1 : it - events.begin();
  }
  // Records the parking moves by running the real parking step, so the tests compare against its
  // current output rather than a fixed list. Call it before ClearEvents, or its lines would count
  // as part of the procedure under test.
  Events ParkingEvents() {
    return During([&] { commands::ServiceToolheadParking(L()); });
  }
};

// Both rounds use one service object, so this also covers a second Start after a cancelled one.
TEST_F(MotorsTest, DisableMotorsReleasesOnlyAfterTheConfirm) {
  DisableMotors service;
  {
    printer->ClearEvents();
    ProcedureRun run(service, L());
    const FullForm question = run.PressNext("cancel");
    EXPECT_EQ(question.layout.type, LayoutToggle);
    EXPECT_EQ(question.layout.title, "Фиксация моторов");
    EXPECT_EQ(question.layout.subtitle, "");
    EXPECT_EQ(question.layout.widget_data, common::Json::object());
    EXPECT_EQ(ButtonIds(question), (std::vector<std::string>{"cancel", "continue"}));
    EXPECT_EQ(question.buttons[1].label, "Снять фиксацию");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(printer->Events(), Events{}) << "a cancel at the question sends nothing";
  }
  {
    printer->ClearEvents();
    ProcedureRun run(service, L());
    run.PressNext("continue");
    const FullForm released = run.NextForm();
    // Start sends the release before it sets the second form, so once that form is visible the
    // line must already be recorded.
    EXPECT_EQ(printer->Events(), Events{"line: M84"});
    EXPECT_EQ(ButtonIds(released), std::vector<std::string>{"cancel"});
    EXPECT_EQ(released.layout.title, "Фиксация моторов");
    EXPECT_FALSE(run.Done()) << "the released page waits for its button";
    // Start does not look at which button ended the second wait; the press only lets it return,
    // and the event list stays as it was.
    run.Press(released, "cancel");
    EXPECT_EQ(run.Finish(), "");
    EXPECT_EQ(printer->Events(), Events{"line: M84"});
  }
}

// "Отменить" tapped on the question just after "Снять фиксацию", while the release goes
// out, used to close the released page the moment it came up.
TEST_F(MotorsTest, TheReleasedPageStaysAfterACancelTappedOnTheQuestion) {
  DisableMotors service;
  // The failure callback serves as a hook here: it returns nullopt, so no line fails. It runs
  // while M84 is being sent, when the question is still the current form, so the injected press
  // carries the question's update ID and not that of the released page.
  printer->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("M84")) {
      const auto tracker = service.GetServiceUiTracker();
      tracker->SendInteraction("cancel", tracker->GetUpdateID());
    }
    return std::nullopt;
  });
  ProcedureRun run(service, L());
  run.PressNext("continue");
  const FullForm released = run.NextForm();
  EXPECT_EQ(ButtonIds(released), std::vector<std::string>{"cancel"});
  run.Press(released, "cancel");
  EXPECT_EQ(run.Finish(), "");
  // The hook refers to the local service, so it is removed before that object goes out of scope.
  printer->SetFailure({});
  // Had the stale press ended the second wait, the press made on the released page would still be
  // queued and this poll would return it.
  const auto left = service.GetServiceUiTracker()->PollUserInput();
  EXPECT_TRUE(!left && left.error().Is(ui_tracker::kNoInput)) << "the page was closed by the press on it, not before";
}

TEST_F(MotorsTest, ProceduresStartedDuringAPausedPrintReturnWithoutAForm) {
  PausedPrint("G1 X1\n");
  DisableMotors motors;
  LimitTester limits;
  for (IService* service : std::initializer_list<IService*>{&motors, &limits}) {
    printer->ClearEvents();
    service->Start(L());
    // The pause check comes before run_.Begin(), so no tracker is ever created for either service.
    EXPECT_EQ(service->GetServiceUiTracker(), nullptr);
    EXPECT_EQ(printer->Events(), Events{});
  }
}

TEST_F(MotorsTest, ZigzagPathMeetsAtTheAngleAndStopsAtTheLimit) {
  const auto straight = LimitTester::generatePath(1, 170, 0);
  // At angle 0 each step adds exactly 1 to Y and nothing to X. The point at Y = 170 is kept
  // because only points above the limit are dropped, and the loop then ends: 170 points.
  // Whole-number steps make the exact comparison below valid.
  ASSERT_EQ(straight.size(), 170u);
  for (std::size_t i = 0; i < straight.size(); ++i) {
    EXPECT_EQ(straight[i], (std::pair<double, double>{100, double(i + 1)})) << i;
  }

  const auto zigzag = LimitTester::generatePath(2, 170, 90);
  ASSERT_GT(zigzag.size(), 2u);
  // A segment of 2 mm at 90 degrees is turned by 45 degrees to either side, so it moves 2 *
  // sqrt(0.5), about 1.414 mm, along both X and Y.
  const double half = 2 * std::sqrt(0.5);
  EXPECT_NEAR(zigzag[0].first, 100 + half, 1e-9) << "the first segment turns to +X by half the angle";
  EXPECT_NEAR(zigzag[0].second, half, 1e-9);
  EXPECT_NEAR(zigzag[1].first, 100, 1e-9) << "the next one turns back";
  EXPECT_NEAR(zigzag[1].second, 2 * half, 1e-9);
  EXPECT_LE(zigzag.back().second, 170);
  // With about 1.414 mm of climb per segment, 120 segments reach about 169.71; the next would
  // reach about 171.12 and is left out.
  EXPECT_GT(zigzag.back().second + half, 170) << "the path ends at the last point below the limit";

  // A zero segment and a NaN angle are turned away before the loop. An angle of 360 passes that
  // check, but half of it is 180 degrees, whose cosine of -1 makes the Y step negative, so the
  // loop breaks before adding a point.
  EXPECT_TRUE(LimitTester::generatePath(0, 170, 0).empty());
  EXPECT_TRUE(LimitTester::generatePath(1, 170, NAN).empty());
  EXPECT_TRUE(LimitTester::generatePath(1, 170, 360).empty()) << "a step that does not climb ends the path";
}

TEST_F(MotorsTest, LimitTesterStartCancelMovesNothingButParks) {
  const Events parking = ParkingEvents();
  LimitTester service;
  printer->ClearEvents();
  ProcedureRun run(service, L());
  const FullForm start = run.PressNext("cancel");
  EXPECT_EQ(start.layout.type, LayoutTemperature);
  EXPECT_EQ(start.layout.title, "Проверка лимитов");
  EXPECT_EQ(start.layout.subtitle, "Начало");
  EXPECT_EQ(start.layout.description,
            "Сервис предназначен для проверки максимальных теоритическо-возможных лимитов осей");
  EXPECT_EQ(ButtonIds(start), (std::vector<std::string>{"cancel", "continue"}));
  EXPECT_EQ(run.Finish(), "");
  // A cancel on the start page returns from Perform before the limits are read, so there is no
  // restore line either; Start still parks after Perform returns.
  EXPECT_EQ(printer->Events(), parking);
  EXPECT_EQ(service.GetServiceUiTracker()->GetProgress()->stages_amount, 5);
}

TEST_F(MotorsTest, LimitTesterMeasuresRunsEachTestAndPutsTheLimitsBack) {
  const Events parking = ParkingEvents();
  // The lists follow the field order of LimitMatrix: accelerations, speeds, segments, cruise
  // ratios, angles. Two accelerations and one value for the rest make two tests.
  LimitTester service(LimitMatrix{{1000, 2000}, {100}, {4}, {0.2}, {0}});
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("continue");
  const FullForm testing = run.NextForm();
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(testing.layout.subtitle, "Тестирование");
  EXPECT_EQ(testing.layout.description.substr(0, 3), "A: ");
  EXPECT_EQ(ButtonIds(testing), (std::vector<std::string>{"!cancel", "!continue"}))
      << "testing cannot be stopped from the form";
  // No form is set after the last test's, so the tracker still holds the text of the second test.
  EXPECT_EQ(service.GetServiceUiTracker()->GetFullForm().layout.description,
            "A: 2000.000000, V: 100.000000, M: 4.000000\nAngle: 0.000000, cruise: 0.200000\n");

  const Events events = printer->Events();
  const hwdata::Printer& model = printer_model;
  // axReset declares the axis at its length from the home point plus an overshoot of 100 before
  // probing. For example, an axis running from 0 to 200 would be declared at 300.
  const double y_start = model.PrintVolume.MaxY - model.HomePoint.Y + 100;
  const double x_start = model.PrintVolume.MaxX - model.HomePoint.X + 100;
  // Y is measured before X. The axis is zeroed where it stands, moved to 5, waited for, and only
  // then given the made-up start position.
  const Events first_y(events.begin(), events.begin() + 4);
  EXPECT_EQ(first_y, (Events{"line: SET_KINEMATIC_POSITION Y=0.000000 SET_HOMED=Y", "line: G1 Y5.000000",
                             "line: DRAV_WAIT_MOVES",
                             common::Sprintf("line: SET_KINEMATIC_POSITION Y=%f SET_HOMED=Y", y_start)}))
      << ::testing::PrintToString(events);
  // The home position is declared only after a successful probe, so this line counts completed Y
  // measurements.
  EXPECT_EQ(Count(events, common::Sprintf("line: SET_KINEMATIC_POSITION Y=%f SET_HOMED=Y", model.HomePoint.Y)), 3u)
      << "once before the tests and once after each";
  EXPECT_EQ(Count(events, common::Sprintf("line: SET_KINEMATIC_POSITION X=%f SET_HOMED=X", x_start)), 3u);
  EXPECT_EQ(Count(events, "line: G1 Y20.000000 F1200.000000"), 3u);
  // Acceleration is set in the outermost loop, once per value, while the cruise ratio is set again
  // for each test; hence one line per acceleration but two for the ratio.
  EXPECT_EQ(Count(events, "line: SET_VELOCITY_LIMIT ACCEL=1000.000000"), 1u);
  EXPECT_EQ(Count(events, "line: SET_VELOCITY_LIMIT ACCEL=2000.000000"), 1u);
  EXPECT_EQ(Count(events, "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.200000"), 2u);
  // The feedrate is the speed in mm/s times 60, so 100 becomes 6000. Steps of 4 mm give Y = 4, 8
  // and so on up to 168, the 42nd point.
  EXPECT_EQ(Count(events, "line: G1 X100.000000 Y4.000000 F6000.000000"), 2u);
  EXPECT_EQ(Count(events, "line: G1 X100.000000 Y168.000000 F6000.000000"), 2u);
  EXPECT_EQ(Count(events, "line: G1 X100.000000 Y172.000000 F6000.000000"), 0u) << "beyond the limit";
  // M400 is sent once per test, after the path and before the measurement. The waits inside
  // axReset and ParkY appear as DRAV_WAIT_MOVES, so they do not add to this count.
  EXPECT_EQ(Count(events, "line: M400"), 2u);

  // After the last measurement: the limits read before the run, then the parking.
  const Events tail(events.end() - static_cast<std::ptrdiff_t>(parking.size()) - 2, events.end());
  Events expected = {"line: SET_VELOCITY_LIMIT ACCEL=5000.000000",
                     "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.500000"};
  expected.insert(expected.end(), parking.begin(), parking.end());
  EXPECT_EQ(tail, expected);
}

// The start page stands, its "cancel" enabled, while the two axes are first measured:
// a press then ends the run before the tests, with the limits back and the head parked.
TEST_F(MotorsTest, LimitTesterCancelDuringTheFirstMeasurementsEndsBeforeTheTests) {
  const Events parking = ParkingEvents();
  LimitTester service(LimitMatrix{{1000, 2000}, {100}, {4}, {0.2}, {0}});
  printer->ClearEvents();
  ProcedureRun run(service, L());
  // The start form is kept unanswered so that the hook can use its ID for a second press after
  // "continue".
  const FullForm start = run.NextForm();
  printer->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
    // The prefix matches the 5 mm offset move of the Y measurement but not the later move to Y20.
    // The start page is still the current form then, and performAll picks the press up at its
    // first check, after parking Y.
    if (line.starts_with("G1 Y5")) service.GetServiceUiTracker()->SendInteraction("cancel", start.id);
    return std::nullopt;
  });
  run.Press(start, "continue");
  EXPECT_EQ(run.Finish(), "");
  printer->SetFailure({});
  const Events events = printer->Events();
  EXPECT_EQ(Count(events, "line: SET_VELOCITY_LIMIT ACCEL=1000.000000"), 0u) << "a test ran after the cancel";
  EXPECT_EQ(Count(events, common::Sprintf("line: SET_KINEMATIC_POSITION X=%f SET_HOMED=X",
                                          printer_model.PrintVolume.MaxX - printer_model.HomePoint.X + 100)),
            0u)
      << "X was measured after the cancel";
  // The limits are put back on a normal early return too, although no test has changed them; those
  // two lines come just before the parking.
  const Events tail(events.end() - static_cast<std::ptrdiff_t>(parking.size()) - 2, events.end());
  Events expected = {"line: SET_VELOCITY_LIMIT ACCEL=5000.000000",
                     "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.500000"};
  expected.insert(expected.end(), parking.begin(), parking.end());
  EXPECT_EQ(tail, expected);
}

TEST_F(MotorsTest, LimitTesterFailedProbeEndsTheRunWithTheLimitsBackAndNoParking) {
  struct Case {
    const char* name;
    // Probes run in a fixed order: Y and X before the tests, then Y and X after each test. Number
    // 3 is therefore the Y measurement of the first test.
    int failing_probe;  // 1-based count of the probing request that fails
    // The message is built from the axis name and the negative value axReset returned, here -1,
    // and reaches the caller as the procedure's failure.
    const char* failure;
    std::size_t tests_run;
    char axis;  // the one measured when the probe failed
  };
  const std::vector<Case> cases = {
      {"first Y measurement", 1, "travelY-1", 0, 'Y'},
      {"first X measurement", 2, "travelX-1", 0, 'X'},
      {"Y after the first test", 3, "travelY-1", 1, 'Y'},
      {"X after the first test", 4, "travelX-1", 1, 'X'},
  };
  const hwdata::Printer& model = printer_model;
  const Events parking = ParkingEvents();
  for (const Case& c : cases) {
    auto probes = std::make_shared<std::atomic<int>>(0);
    // The callback sees G-code lines as well as requests, so the name is compared first and the
    // counter rises only for probes. The counter is shared through a pointer, so copies of the
    // callback would still count together.
    printer->SetFailure([probes, c](std::string_view what) -> std::optional<common::Error> {
      if (what == "homing/probe_xy" && ++*probes == c.failing_probe) return common::Error("no movement");
      return std::nullopt;
    });
    // Two angles make two tests, so a run that carried on after a failure in the first would show
    // a second M400.
    LimitTester service(LimitMatrix{{3000}, {200}, {4}, {0.3}, {0, 30}});
    printer->ClearEvents();
    ProcedureRun run(service, L());
    run.PressNext("continue");
    EXPECT_EQ(run.Finish(), c.failure) << c.name;
    const Events events = printer->Events();
    EXPECT_EQ(Count(events, "line: M400"), c.tests_run) << c.name;
    // The axis was declared at its length + 100 mm, homed, for the probe; after the
    // failed probe it counts as not homed, and no later line declares it homed again.
    const double start = c.axis == 'X' ? model.PrintVolume.MaxX - model.HomePoint.X + 100
                                       : model.PrintVolume.MaxY - model.HomePoint.Y + 100;
    const std::string declared = common::Sprintf("line: SET_KINEMATIC_POSITION %s=%f SET_HOMED=%s",
                                                 std::string(1, c.axis), start, std::string(1, c.axis));
    // The search goes backwards because a failure after the first test has an identical
    // declaration from the earlier measurement; the last one belongs to the failed probe.
    const auto last_declared = std::find(events.rbegin(), events.rend(), declared);
    ASSERT_NE(last_declared, events.rend()) << c.name;
    // The probe, the clear, and then only the limits back: the unhomed axis is not
    // moved again.
    const Events after(last_declared.base(), events.end());
    // base() of the reverse iterator points just past the declaration, so the four events are the
    // probe request, the clear and the two restored limits.
    ASSERT_EQ(after.size(), 4u) << c.name << ": " << ::testing::PrintToString(after);
    EXPECT_TRUE(after[0].starts_with("payload: {\"method\":\"homing/probe_xy\"")) << c.name;
    EXPECT_EQ(after[1], common::Sprintf("line: SET_KINEMATIC_POSITION SET_HOMED= CLEAR=%s", std::string(1, c.axis)))
        << c.name;
    ASSERT_GE(events.size(), 2u);
    const Events tail(events.end() - 2, events.end());
    // The panic passes through Perform, which puts the limits back and rethrows, and then leaves
    // Start before its parking call.
    EXPECT_EQ(tail, (Events{"line: SET_VELOCITY_LIMIT ACCEL=5000.000000",
                            "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.500000"}))
        << c.name << ": the limits before the run are back, and no parking follows";
  }
  printer->SetFailure({});
}

}  // namespace
}  // namespace varnod::modules::services::motors

namespace varnod::modules::services::motors {
namespace {

TEST_F(MotorsTest, LimitTesterRestoresNothingItCouldNotRead) {
  // A text value for max_accel makes ReadLimits return nothing, and RestoreLimits then sends no
  // line at all.
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {0, 0, 0, 0}}, {"max_accel", "fast"}});
  LimitTester service(LimitMatrix{{1000}, {100}, {4}, {0.2}, {0}});
  printer->ClearEvents();
  ProcedureRun run(service, L());
  run.PressNext("continue");
  EXPECT_EQ(run.Finish(), "");
  const Events events = printer->Events();
  EXPECT_EQ(Count(events, "line: SET_VELOCITY_LIMIT ACCEL=1000.000000"), 1u);
  for (const std::string& e : events) {
    // Zero is the default in Limits, so this value would appear if an unreadable status were
    // replaced by a default-made one.
    EXPECT_EQ(e.find("ACCEL=0.000000"), std::string::npos) << "a made-up limit would slow every print";
  }
  // The single line is the one the test itself sends before its path.
  EXPECT_EQ(Count(events, "line: SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=0.200000"), 1u) << "no restore line";
}

}  // namespace
}  // namespace varnod::modules::services::motors
