// The chamber dryer driven through its pages on the recording printer; the countdown
// runs on a clock of the test's own, which moves only when the test moves it.
#include "server/modules/services/module/procedures/dryer/dryer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services {
// Defined in the namespace of Button so that googletest finds it by argument-dependent lookup. A
// failed comparison of button lists then shows label, disabled flag and id instead of raw bytes.
inline void PrintTo(const Button& b, std::ostream* os) { *os << "{" << b.label << ", " << b.disabled << ", " << b.id << "}"; }
}  // namespace varnod::modules::services

namespace varnod::modules::services::dryer {
namespace {

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using procedures::testing::WaitFor;
namespace recording = gcode_handling::recording;
using namespace std::chrono_literals;

// The locale is looked up at each call, so expected labels follow whichever locale is current when
// the check runs.
const localization::Common& Labels() { return localization::GetCurrentLocale()->Services.Common; }

// Fits the value pages only: `at` raises on a page whose widget data lacks the key instead of
// adding it, so a countdown page must not be passed here.
int Adjust(const FullForm& f) { return f.layout.widget_data.at("current_adjust").get<int>(); }

// Compares whole strings and gives the first match, or -1 when there is none. An event ending in
// SPEED=0 is therefore not found by way of one ending in SPEED=0.400000.
std::ptrdiff_t IndexOf(const Events& events, const std::string& event) {
  const auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

// Works on its own copy and changes the height alone. The bed positions stay those of the base
// model, so a test can cross the height threshold without moving the expected positions.
hwdata::Printer WithMaxZ(hwdata::Printer p, double max_z) {
  p.PrintVolume.MaxZ = max_z;
  return p;
}

// Runs the dryer on a fake clock. Each run goes on beside the test, so the two are kept in step by
// counting sleeps: the test advances the clock only while the countdown is asleep, then waits for
// the next sleep before it reads the page.
class DryerTest : public StepsTest {
 protected:
  // The default printer is idle with all three axes homed, so the optional homing adds no moves
  // and the parking move is the first event of a run.
  explicit DryerTest(hwdata::Printer model = recording::JetSwitchPrinter(12)) : StepsTest(std::move(model)) {
    Idle();
    Homed("xyz", 10, 20, 30);
    // The heat watch fails a run whose motion host reports another state, so a good drying needs
    // this object in place before the countdown starts.
    printer->SetObject("webhooks", {{"state", "ready"}});
  }

  // Steps the value page to `value` with the step buttons and presses "continue".
  void Choose(ProcedureRun& run, int value, const char* up, const char* down) {
    // `up` and `down` are button ids, not labels: the button labelled "+5" has the id "5". The
    // value must be reachable in whole steps from the start value. With steps of 5 from 60, a wish
    // for 62 would swing between 65 and 60 without end.
    FullForm page = run.NextForm();
    while (Adjust(page) != value) {
      run.Press(page, Adjust(page) < value ? up : down);
      page = run.NextForm();
    }
    run.Press(page, "continue");
  }
  // Through both value pages and the preparation to the first page of the countdown.
  FullForm StartDrying(ProcedureRun& run, int temperature, int hours) {
    // The order is fixed by the procedure: temperature first, then hours. The temperature has to
    // be a multiple of 5 from 30 to 90, the hours at least 1.
    Choose(run, temperature, "5", "-5");
    Choose(run, hours, "1", "-1");
    return Countdown(run);
  }
  // The page the countdown shows while it sleeps the next time (or the last page when
  // the run is over).
  FullForm Countdown(ProcedureRun& run) {
    // ActuallyDrying sets the page of a second before it sleeps, so once a new sleep has begun the
    // tracker holds that second's page. A finished run sleeps no more, hence the second condition.
    // The 20 seconds are real time, not the fake clock's.
    EXPECT_TRUE(WaitFor([&] { return clock_.SleepsBegun() > sleeps_ || run.Done(); }, 20s)) << "no countdown";
    // Without remembering the count, the next call would be satisfied by the sleep already seen
    // and return the old page.
    sleeps_ = clock_.SleepsBegun();
    return dryer.GetServiceUiTracker()->GetFullForm();
  }
  // However large `d` is, it ends just one sleep. The countdown then jumps to the elapsed seconds,
  // so a single tick of an hour less a second leads straight to the last page.
  FullForm Tick(ProcedureRun& run, std::chrono::seconds d = 1s) {
    clock_.Advance(d);
    return Countdown(run);
  }
  // In percent: the dryer reports a share from 0 to 1, and the tracker gives it back multiplied by
  // 100.
  double Progress() { return dryer.GetServiceUiTracker()->GetProgress()->current_stage_progress; }

  // What the end of a drying sends: the heaters off, the end-of-job actions, then the
  // preheat restore (off, so the heaters off again).
  Events EndEvents() {
    // Builds the expectation by making the same calls in the same order as the end of Perform,
    // rather than from a fixed list. These calls really switch the test's printer off, so check
    // the heater targets and copy the run's events before calling this; otherwise a heater the run
    // left on would go unnoticed.
    return During([&] {
      commands::CancelHeatup({}, L());
      for (const auto& action : gcode_handling::commands::M2(gcode_handling::GCode{}, lib.get())) (void)action();
      commands::RestorePreheat(L());
    });
  }
  std::string Park(double z) const {
    // The coordinates are printed with %f because the comparison is on the exact text of the move,
    // six decimals included.
    const hwdata::Point3D& s = printer_model.StandbyPosition;
    return common::Sprintf("line: G0 X%f Y%f Z%f F%f", s.X, s.Y, z, printer_model.ServicesFeedrate);
  }
  double BedTarget() const { return printer->Heater("heater_bed").Target; }
  double ChamberTarget() const { return printer->Heater(kChamberHeater).Target; }

  // Declared before the dryer, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the clock outlives its user.
  common::FakeClock clock_;
  ChamberDryer dryer{clock_};
  // The sleeps already seen. Clock and dryer serve several runs within one test, so the count
  // carries over from run to run and is not set back.
  long sleeps_ = 0;
};

std::string Remaining(int h, int m, int s) { return common::Sprintf("Осталось сушить: %d ч. %d м. %d с.", h, m, s); }

// Both runs end before Perform reaches the homing, one by a cancel on the time page and one on the
// temperature page, so the printer must see no event at all.
TEST_F(DryerTest, ValuePagesStepWithinTheirBoundsAndACancelThereDoesNothing) {
  printer->ClearEvents();
  {
    ProcedureRun run(dryer, L());
    FullForm page = run.NextForm();
    EXPECT_EQ(page.layout.type, LayoutDistanceEditor);
    EXPECT_EQ(page.layout.title, "Сушка материала");
    EXPECT_EQ(page.layout.subtitle, "Установка температуры");
    EXPECT_EQ(page.layout.description,
              "Используйте кнопки пошаговой регулировки, чтобы установить температуру сушки материала.");
    EXPECT_EQ(page.layout.widget_data,
              (common::Json{{"title", "Температура сушки материала"}, {"current_adjust", 60}, {"slot", 0}}));
    EXPECT_EQ(page.buttons, (std::vector<Button>{{Labels().CancelButtonLabel, false, "cancel"},
                                                 {Labels().ContinueButtonLabel, false, "continue"},
                                                 {"-5", false, "-5"},
                                                 {"+5", false, "5"}}));
    // Presses one button until the page shows `value`, then checks the buttons there. A leading
    // "!" marks a disabled button.
    struct Step {
      const char* press;
      int value;
      std::vector<std::string> buttons;
    };
    // The bounds come from the disabled flags: at 90 the test t > 89 turns "+5" off, at 30 the
    // test t < 31 turns "-5" off. The values 85 and 35, one step inside, show that neither goes
    // off too early.
    const Step steps[] = {{"5", 65, {"cancel", "continue", "-5", "5"}},    {"5", 85, {"cancel", "continue", "-5", "5"}},
                          {"5", 90, {"cancel", "continue", "-5", "!5"}},   {"-5", 35, {"cancel", "continue", "-5", "5"}},
                          {"-5", 30, {"cancel", "continue", "!-5", "5"}}};
    for (const Step& s : steps) {
      while (Adjust(page) != s.value) {
        run.Press(page, s.press);
        page = run.NextForm();
      }
      EXPECT_EQ(ButtonIds(page), s.buttons) << s.value;
    }
    run.Press(page, "continue");

    page = run.NextForm();
    EXPECT_EQ(page.layout.type, LayoutDistanceEditor);
    EXPECT_EQ(page.layout.subtitle, "Установка времени");
    EXPECT_EQ(page.layout.description, "Используйте кнопки пошаговой регулировки, чтобы установить время сушки материала.");
    EXPECT_EQ(page.layout.widget_data, (common::Json{{"title", "Время сушки (ч.)"}, {"current_adjust", 3}, {"slot", 1}}));
    EXPECT_EQ(page.buttons, (std::vector<Button>{{Labels().CancelButtonLabel, false, "cancel"},
                                                 {Labels().StartButtonLabel, false, "continue"},
                                                 {"-1", false, "-1"},
                                                 {"+1", false, "1"}}));
    // One hour is the lower bound, since h < 2 disables "-1". There is no upper bound, so at 30
    // hours "+1" is still enabled.
    const Step hours[] = {{"-1", 1, {"cancel", "continue", "!-1", "1"}}, {"1", 30, {"cancel", "continue", "-1", "1"}}};
    for (const Step& s : hours) {
      while (Adjust(page) != s.value) {
        run.Press(page, s.press);
        page = run.NextForm();
      }
      EXPECT_EQ(ButtonIds(page), s.buttons) << s.value << " hours";
    }
    run.Press(page, "cancel");
    EXPECT_EQ(run.Finish(), "");
  }
  {
    // A second run on the same dryer, which also shows that a cancelled run leaves it ready to
    // start again.
    ProcedureRun run(dryer, L());
    run.PressNext("cancel");
    EXPECT_EQ(run.Finish(), "") << "a cancel on the temperature page";
  }
  EXPECT_EQ(printer->Events(), Events{}) << "nothing moved or heated";
}

TEST(DryerSteps, AStepIsTheWholePartOfTheIdsNumber) {
  // The step is cut toward zero before it is added: "2.9" on 3 gives 5, and "-1.5" on 3 gives 2.
  // "5x" fails because the number must reach the end of the id, "inf" because it parses but is not
  // finite, and "3e9" because the sum does not fit an int.
  struct Case {
    const char* id;
    int value;
    int want;  // -1: fails
  } cases[] = {{"5", 60, 65}, {"-5", 60, 55}, {"1", 3, 4}, {"2.9", 3, 5}, {"-1.5", 3, 2},
               {"abc", 60, -1}, {"5x", 60, -1}, {"", 60, -1}, {"inf", 60, -1}, {"3e9", 60, -1}};
  for (const Case& c : cases) {
    if (c.want >= 0) {
      EXPECT_EQ(ChamberDryer::ApplyStep(c.id, c.value), c.want) << c.id;
      continue;
    }
    try {
      (void)ChamberDryer::ApplyStep(c.id, c.value);
      // Reached only when ApplyStep returned instead of throwing, so a wrongly accepted id cannot
      // pass in silence.
      ADD_FAILURE() << c.id << " was taken";
    } catch (const common::Panic& p) {
      EXPECT_EQ(p.text(), std::string("Invalid id: ") + c.id);
    }
  }
}

// One full drying of an hour: the preparation page, the exact order of the commands, the countdown
// at both of its ends and the switch-off.
TEST_F(DryerTest, DriesAtTheChosenTemperatureCountsDownAndSwitchesOffAtTheEnd) {
  // The page the user sees while the head moves.
  std::mutex mu;
  // Written by the hook while the run executes its moves and read by the test, hence the mutex
  // around both.
  FullForm preparing;
  // The failure hook serves as an observation point here. It sees each line on its way to the
  // printer, copies the page at the parking move, and returns nullopt so that nothing fails.
  printer->SetFailure([&](std::string_view what) -> std::optional<common::Error> {
    if (what.starts_with("G0 X")) {
      std::lock_guard lock(mu);
      preparing = dryer.GetServiceUiTracker()->GetFullForm();
    }
    return std::nullopt;
  });
  printer->ClearEvents();
  ProcedureRun run(dryer, L());
  Choose(run, 65, "5", "-5");
  Choose(run, 1, "1", "-1");
  FullForm page = Countdown(run);
  printer->SetFailure({});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(preparing.layout.type, LayoutTemperature);
    EXPECT_EQ(preparing.layout.title, "Сушка материала");
    EXPECT_EQ(preparing.layout.subtitle, "Подготовка");
    EXPECT_EQ(preparing.layout.description, "Поиск нулей...");
    EXPECT_EQ(preparing.buttons, (std::vector<Button>{{Labels().CancelButtonLabel, true, "cancel"},
                                                      {Labels().StartButtonLabel, true, "continue"}}));
  }
  EXPECT_EQ(page.layout.type, LayoutTemperature);
  EXPECT_EQ(page.layout.title, "Сушка материала");
  EXPECT_EQ(page.layout.subtitle, "Сушка");
  EXPECT_EQ(page.layout.description, Remaining(1, 0, 0));
  EXPECT_EQ(page.buttons, (std::vector<Button>{{Labels().CancelButtonLabel, false, "cancel"},
                                               {Labels().FinishButtonLabel, true, "finish"}}));
  EXPECT_EQ(*dryer.GetServiceUiTracker()->GetProgress(), (ProgressTracker{0, 1, 0}));
  // The order matters: the preheat restore switches the heaters off, so it has to come before the
  // drying sets its own targets, or it would wipe them. The fans follow only once the chamber has
  // taken its target.
  EXPECT_EQ(printer->Events(), (Events{Park(printer_model.BedPositions.Bottom), "line: DRAV_WAIT_MOVES",
                                       // the preheat restore: off, so the heaters off
                                       "bed: target 0", "line: TURN_OFF_HEATERS",
                                       "bed: target 65", "line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=65",
                                       "line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000",
                                       "line: SET_FAN_SPEED FAN=intake SPEED=0.100000"}));
  EXPECT_EQ(BedTarget(), 65);
  EXPECT_EQ(ChamberTarget(), 65);

  // One second into an hour leaves 3599 seconds: 3599 / 60 is 59 minutes and the remainder is 59
  // seconds.
  page = Tick(run);
  EXPECT_EQ(page.layout.description, Remaining(0, 59, 59));
  EXPECT_DOUBLE_EQ(Progress(), 100.0 / 3600);
  // Answers other than a cancel only go to the log.
  run.Press(page, "finish");
  run.Press(page, "continue");
  // The clock now stands at 1 + 3597 = 3598 seconds, so 2 remain. Counting loop passes instead of
  // elapsed time would show 0 h 59 m 58 s here.
  page = Tick(run, 3597s);
  EXPECT_EQ(page.layout.description, Remaining(0, 0, 2)) << "the countdown follows the clock";
  page = Tick(run);
  EXPECT_EQ(page.layout.description, Remaining(0, 0, 1));
  EXPECT_DOUBLE_EQ(Progress(), 100.0 * 3599 / 3600);
  EXPECT_FALSE(run.Done());

  printer->ClearEvents();
  // Advances the clock without waiting for a page: this second brings the counter to 3600, the
  // loop ends and no further sleep begins.
  clock_.Advance(1s);
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(BedTarget(), 0);
  EXPECT_EQ(ChamberTarget(), 0);
  // Copied before EndEvents puts its own events on the same printer.
  const Events got = printer->Events();
  const Events end = EndEvents();
  EXPECT_EQ(got, end);
  // Guards the comparison above, which would also hold if the end-of-job command gave no actions
  // on both sides.
  EXPECT_GE(IndexOf(end, "line: SET_FAN_SPEED FAN=recirculation SPEED=0"), 0) << "the end-of-job actions ran";
  EXPECT_EQ(end.back(), "line: TURN_OFF_HEATERS");
}

// The page is set anew every second: a cancel stops the drying whichever second's page
// it was pressed on, and however late in the countdown.
TEST_F(DryerTest, ACancelStopsTheDryingAtEveryMoment) {
  // The pressed page is either the current one, in the first or the last second, or one that has
  // since been replaced once or twice.
  enum When { kFirstSecond, kOnThePreviousSecondsPage, kLastSecond, kTwoSecondsLate };
  for (const When when : {kFirstSecond, kOnThePreviousSecondsPage, kLastSecond, kTwoSecondsLate}) {
    printer->ClearEvents();
    ProcedureRun run(dryer, L());
    // The dryer and the clock are shared by the four cases. Each countdown takes its start from
    // the clock anew, so the time spent by earlier cases does not shorten it.
    FullForm page = StartDrying(run, 60, 1);
    switch (when) {
      case kFirstSecond:
        break;
      case kOnThePreviousSecondsPage: {
        // The page of one second, still on the screen when the next one was set.
        const FullForm seen = Tick(run);
        // The newer page has a higher id, so the press below carries an outdated one. It still
        // counts because the countdown accepts answers to any page since its first.
        EXPECT_GT(Tick(run).id, seen.id);
        page = seen;
        break;
      }
      case kLastSecond:
        page = Tick(run, 3599s);
        EXPECT_EQ(page.layout.description, Remaining(0, 0, 1));
        break;
      case kTwoSecondsLate: {
        const FullForm seen = Tick(run);
        (void)Tick(run);
        (void)Tick(run);
        page = seen;
        break;
      }
    }
    printer->ClearEvents();
    // The press alone ends nothing: the countdown polls for answers after its sleep, so the clock
    // has to move on by a second before the cancel is seen.
    run.Press(page, "cancel");
    clock_.Advance(1s);
    EXPECT_EQ(run.Finish(), "") << when;
    ASSERT_TRUE(run.Done()) << when << ": the cancel was dropped";
    EXPECT_EQ(BedTarget(), 0) << when;
    EXPECT_EQ(ChamberTarget(), 0) << when;
    const Events got = printer->Events();
    EXPECT_EQ(got, EndEvents()) << when;
  }
}

// Covers the stretch between the value pages and the heating. No preheat restore is expected
// either, because Perform leaves before it has touched the preheat state.
TEST_F(DryerTest, ACancelOrAFailedMoveWhileTheHeadMovesEndsOrFailsWithoutHeating) {
  for (const bool cancel : {true, false}) {
    printer->SetFailure([this, cancel](std::string_view what) -> std::optional<common::Error> {
      if (cancel && what.starts_with("G0 X")) {
        auto tracker = dryer.GetServiceUiTracker();
        // Sent from inside the parking move with the id of the page then shown. The cancel button
        // is disabled on that page, so the interaction goes directly to the tracker.
        tracker->SendInteraction("cancel", tracker->GetUpdateID());
      }
      if (!cancel && what == "DRAV_WAIT_MOVES") return common::Error("move aborted");
      return std::nullopt;
    });
    printer->ClearEvents();
    {
      ProcedureRun run(dryer, L());
      Choose(run, 60, "5", "-5");
      Choose(run, 3, "1", "-1");
      // A cancel ends the run; a failed move fails it, so that it is recorded.
      EXPECT_EQ(run.Finish(), cancel ? "" : "move aborted") << cancel;
    }
    printer->SetFailure({});
    // The parking move is recorded in both cases. A cancel is noticed before the wait line goes
    // out, whereas the failure comes from the wait line itself.
    Events expected = {Park(printer_model.BedPositions.Bottom)};
    if (!cancel) expected.push_back("line: DRAV_WAIT_MOVES");
    EXPECT_EQ(printer->Events(), expected) << cancel << ": no heat, no restore";
    EXPECT_EQ(clock_.SleepsBegun(), 0) << "no countdown";
  }
}

TEST_F(DryerTest, HomesOnlyWhatIsNotHomedAndMovesEvenWhenThatCannotBeRead) {
  // "xy" lacks Z and is homed, "xyz" needs nothing, and the number 5 is not a list of axes at all:
  // the homing then gives an error, which Perform logs before it parks the head anyway.
  struct Case {
    common::Json homed;
    bool homes;
  } cases[] = {{"xy", true}, {"xyz", false}, {5, false}};
  for (const Case& c : cases) {
    printer->SetObject("toolhead", {{"homed_axes", c.homed}, {"position", {10, 20, 30, 0}}});
    printer->ClearEvents();
    ProcedureRun run(dryer, L());
    run.Press(StartDrying(run, 60, 1), "cancel");
    clock_.Advance(1s);
    EXPECT_EQ(run.Finish(), "") << c.homed;
    const Events events = printer->Events();
    const std::ptrdiff_t park = IndexOf(events, Park(printer_model.BedPositions.Bottom));
    // An assertion rather than an expectation, because the index bounds the iterator range taken
    // next, and -1 would put its end before its start.
    ASSERT_GE(park, 0) << c.homed << ::testing::PrintToString(events);
    const Events before(events.begin(), events.begin() + park);
    EXPECT_EQ(recording::Count(before, "state: Поиск нуля по Z") > 0, c.homes) << c.homed;
    EXPECT_EQ(recording::Count(before, "state: Поиск нуля по X"), 0u) << c.homed << ": X and Y were homed";
  }
}

TEST_F(DryerTest, StartedDuringAPrintReturnsWithoutAForm) {
  PausedPrint("G1 X1\n");
  printer->ClearEvents();
  // Called directly, without a ProcedureRun: the start returns before it begins a run, so there is
  // no tracker and no form to wait for.
  dryer.Start(L());
  EXPECT_EQ(dryer.GetServiceUiTracker(), nullptr);
  EXPECT_EQ(printer->Events(), Events{});
}

// A chamber that does not take its target would leave the countdown drying nothing: the
// run fails, and the preheat restore still switches the bed off. A refused fan line
// fails it the same way. After the heaters the chamber fans go back to their speeds
// from before the drying.
TEST_F(DryerTest, ARefusedChamberTargetOrFanLineFailsTheRun) {
  // Distinct speeds for the two fans, so that a mix-up on the way back would show. Perform reads
  // them before it changes the fans.
  printer->SetObject("fan_generic recirculation", {{"speed", 0.25}});
  printer->SetObject("fan_generic intake", {{"speed", 0}});
  // The restore goes through SetFan, which puts the fan name in quotes, while the drying's own
  // lines have none. The checks below rely on this to tell the two apart.
  const Events fans_back = {"line: SET_FAN_SPEED FAN=\"recirculation\" SPEED=0.250000",
                            "line: SET_FAN_SPEED FAN=\"intake\" SPEED=0.000000"};
  // `refused` is the complete line to turn down. `raised` chooses whether that happens by an
  // exception or a returned error, since Perform has to treat both as a failure.
  struct Case {
    const char* name;
    const char* refused;
    bool raised;
    bool restore_refused;  // the restore after the failure is refused as well
    const char* failure;
  } cases[] = {
      {"returned", "SET_HEATER_TEMPERATURE HEATER=chamber TARGET=60", false, false, "heater not ready"},
      {"raised", "SET_HEATER_TEMPERATURE HEATER=chamber TARGET=60", true, false, "refused by the queue"},
      {"raised, restore refused", "SET_HEATER_TEMPERATURE HEATER=chamber TARGET=60", true, true, "refused by the queue"},
      {"fan", "SET_FAN_SPEED FAN=intake SPEED=0.100000", false, false, "heater not ready"},
  };
  for (const Case& c : cases) {
    // Remembers that the refusal has happened. The heaters are also switched off by the preheat
    // restore before the drying. Refusing that line too would fail the run before its failure
    // handling is in force. It is shared and atomic because the hook is copied and runs beside the
    // test.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    printer->SetFailure([c, seen](std::string_view what) -> std::optional<common::Error> {
      if (c.restore_refused && *seen && what == "TURN_OFF_HEATERS") throw common::Panic("restore refused");
      if (what != c.refused) return std::nullopt;
      *seen = true;
      if (c.raised) throw common::Panic("refused by the queue");  // as the services queue does
      return common::Error("heater not ready");
    });
    printer->ClearEvents();
    std::string failure;
    {
      ProcedureRun run(dryer, L());
      Choose(run, 60, "5", "-5");
      Choose(run, 1, "1", "-1");
      failure = run.Finish();
    }
    printer->SetFailure({});
    // Searched for, not compared, because the dryer may wrap the cause in its own message naming
    // the refused command.
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
    const Events events = printer->Events();
    if (std::string_view(c.refused).starts_with("SET_HEATER")) {
      EXPECT_EQ(recording::Count(events, "line: SET_FAN_SPEED FAN=recirculation"), 0u)
          << c.name << ": no drying fans for a cold chamber";
    }
    EXPECT_EQ(clock_.SleepsBegun(), 0) << "no countdown";
    // The tail below is cut by iterator arithmetic, which needs at least these four events.
    ASSERT_GE(events.size(), 4u);
    // The heaters go off first, then the fans go back. The same tail is expected when the restore
    // is refused: the attempt is still recorded, and the failure in it must not keep the fans from
    // being put back.
    Events tail = {"bed: target 0", "line: TURN_OFF_HEATERS"};
    tail.insert(tail.end(), fans_back.begin(), fans_back.end());
    EXPECT_EQ(Events(events.end() - 4, events.end()), tail) << c.name << ": " << ::testing::PrintToString(events);
    EXPECT_EQ(BedTarget(), 0) << c.name;
  }
}

// The drying looks at its heaters and the motion host every few seconds: a motion host
// that restarted (every target 0), one that is not ready, or heaters that cannot be read
// any more end the countdown with a failure that says so, and the heaters go off.
TEST_F(DryerTest, ALostTargetOrMotionHostEndsTheDryingWithAFailure) {
  // `breaks` disturbs the printer in mid-drying and `mends` undoes it, because the next case runs
  // on the same printer.
  struct Case {
    const char* name;
    std::function<void()> breaks;
    std::function<void()> mends;
    const char* failure;
  } cases[] = {
      {"bed target lost", [&] { printer->SetHeater("heater_bed", {}); }, [] {},
       "Сушка прервана: нагрев стола отключён (задано 60 °C, сейчас 0 °C). Материал не досушен."},
      {"chamber target lost", [&] { printer->SetHeater(kChamberHeater, {}); }, [] {},
       "Сушка прервана: нагрев камеры отключён (задано 60 °C, сейчас 0 °C). Материал не досушен."},
      {"host not ready", [&] { printer->SetObject("webhooks", {{"state", "startup"}}); },
       [&] { printer->SetObject("webhooks", {{"state", "ready"}}); },
       "Сушка прервана: принтер не готов (startup). Материал не досушен."},
      {"heaters unreadable", [&] { printer->FailHeaters(common::Error("gone")); },
       [&] { printer->FailHeaters(std::nullopt); }, "Сушка прервана: нет связи с принтером. Материал не досушен."},
  };
  for (const Case& c : cases) {
    ProcedureRun run(dryer, L());
    (void)StartDrying(run, 60, 1);
    // Twelve undisturbed seconds first, so that a watch that stops a healthy drying is caught
    // before anything is broken.
    for (int i = 0; i < 12; ++i) (void)Tick(run);
    ASSERT_FALSE(run.Done()) << c.name << ": a drying that goes well is not stopped";
    c.breaks();
    // The watch looks only every few seconds, so the failure may need several ticks. The loop
    // stops with the run, and 20 ticks bound it if the loss goes unnoticed.
    for (int i = 0; i < 20 && !run.Done(); ++i) (void)Tick(run);
    // Comes before the assertions, so the printer is mended even when one of them ends the test.
    c.mends();
    ASSERT_TRUE(run.Done()) << c.name << ": the countdown went on";
    EXPECT_EQ(run.Finish(), c.failure) << c.name;
    EXPECT_EQ(BedTarget(), 0) << c.name;
    EXPECT_EQ(ChamberTarget(), 0) << c.name;
  }
}

// The bed heat manager refusing the target does not stop the drying.
class RefusingBed final : public gcode_handling::services::TableHeatManagerApiClient {
 public:
  explicit RefusingBed(std::shared_ptr<gcode_handling::services::TableHeatManagerApiClient> inner)
      : inner_(std::move(inner)) {}
  common::Result<gcode_handling::services::TableHeaterState> GetState() override { return inner_->GetState(); }
  // Only targets above 0 are refused. Switching the bed off is passed on, since the preheat
  // restores and the end of the run depend on it. The refusal is a returned error, which Perform
  // logs and then leaves the bed unwatched.
  common::Status SetTemperature(int target) override {
    if (target > 0) return common::Fail(common::Error("bed manager busy"));
    return inner_->SetTemperature(target);
  }
  common::Result<double> SetTemperatureImmediately(int target) override {
    return inner_->SetTemperatureImmediately(target);
  }

 private:
  std::shared_ptr<gcode_handling::services::TableHeatManagerApiClient> inner_;
};

TEST_F(DryerTest, ARefusedBedTargetIsOnlyLogged) {
  // The wrapper takes hold of the present manager before the assignment replaces it, so its
  // forwarding calls still reach the real one.
  lib->TableHeatManager = std::make_shared<RefusingBed>(lib->TableHeatManager);
  printer->ClearEvents();
  ProcedureRun run(dryer, L());
  const FullForm page = StartDrying(run, 60, 1);
  EXPECT_EQ(page.layout.description, Remaining(1, 0, 0)) << "the drying goes on";
  EXPECT_EQ(ChamberTarget(), 60);
  run.Press(page, "cancel");
  clock_.Advance(1s);
  EXPECT_EQ(run.Finish(), "");
  EXPECT_EQ(ChamberTarget(), 0);
}

// ---- printers -----------------------------------------------------------------------------

enum class Bed { kBottom, kMiddle };
// The model is a function, not a finished printer, so each one is built in the fixture's
// constructor and not while the test cases are being registered.
struct PrinterCase {
  const char* name;
  hwdata::Printer (*model)();
  Bed bed;
};

// Without it googletest would print the bytes of the struct, pointers included, instead of a
// readable case name.
void PrintTo(const PrinterCase& c, std::ostream* os) { *os << c.name; }

class DryerPrinterTest : public DryerTest, public ::testing::WithParamInterface<PrinterCase> {
 protected:
  // The parameter can be read this early because googletest sets it before it constructs the
  // fixture.
  DryerPrinterTest() : DryerTest(GetParam().model()) {}
};

// The bed goes lower on a tall printer; the chamber, when there is one, gets the
// temperature under the name the motion host's configuration has, which also puts it
// under the chamber's own limit.
TEST_P(DryerPrinterTest, LowersTheBedAndHeatsWhatThePrinterHas) {
  printer->ClearEvents();
  ProcedureRun run(dryer, L());
  // 90 °C is the highest temperature the page allows, so a chamber with a lower limit reveals
  // whether its target is capped.
  run.Press(StartDrying(run, 90, 1), "cancel");
  clock_.Advance(1s);
  EXPECT_EQ(run.Finish(), "");
  const Events events = printer->Events();
  const double z = GetParam().bed == Bed::kMiddle ? printer_model.BedPositions.Middle : printer_model.BedPositions.Bottom;
  // All axes are homed in the fixture, so nothing comes before the parking move.
  EXPECT_EQ(events.front(), Park(z));
  EXPECT_GE(IndexOf(events, "bed: target 90"), 0);
  Events chamber = recording::Matching(events, "line: SET_HEATER_TEMPERATURE HEATER=chamber");
  if (printer_model.Chamber) {
    // For example, a chamber limit of 80 would make the expected target 80, while the bed is still
    // expected to get the full 90.
    const int limit = std::min(90, static_cast<int>(printer_model.Chamber->MaxTemp));
    EXPECT_EQ(chamber, Events{common::Sprintf("line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=%d", limit)});
  } else {
    EXPECT_EQ(chamber, Events{}) << "no chamber, no chamber target";
  }
  EXPECT_GE(IndexOf(events, "line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000"), 0) << "the fans in any case";
  EXPECT_GE(IndexOf(events, "line: SET_FAN_SPEED FAN=intake SPEED=0.100000"), 0);
}

hwdata::Printer Type12() { return recording::JetSwitchPrinter(12); }
hwdata::Printer Type14() { return recording::JetSwitchPrinter(14); }
hwdata::Printer NoChamber() { return recording::JetSwitchPrinter(4); }
// The comparison with 250 is strict, so exactly 250 counts as not tall. The base model on its own
// takes the middle position, which shows that the height alone decides.
hwdata::Printer MaxZ250() { return WithMaxZ(recording::JetSwitchPrinter(14), 250); }
// The counterpart just above the threshold: a model that otherwise goes to the bottom takes the
// middle position at 251.
hwdata::Printer MaxZ251() { return WithMaxZ(recording::JetSwitchPrinter(12), 251); }

// The last argument turns the case names into test names, so they must be unique and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Printers, DryerPrinterTest,
                         ::testing::Values(PrinterCase{"Type12", Type12, Bed::kBottom},
                                           PrinterCase{"Type14", Type14, Bed::kMiddle},
                                           PrinterCase{"NoChamber", NoChamber, Bed::kBottom},
                                           PrinterCase{"MaxZ250", MaxZ250, Bed::kBottom},
                                           PrinterCase{"MaxZ251", MaxZ251, Bed::kMiddle}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnod::modules::services::dryer
